// Logging for the worker layer: the structured log of the application when it
// is built in, otherwise nothing. Safe from any thread.
#pragma once

#if __has_include("app/log.h")
#include "app/log.h"
#define IPC_LOG_DEBUG(...) NVX_LOG_DEBUG(__VA_ARGS__)
#define IPC_LOG_INFO(...) NVX_LOG_INFO(__VA_ARGS__)
#define IPC_LOG_WARN(...) NVX_LOG_WARN(__VA_ARGS__)
#else
#define IPC_LOG_DEBUG(...) \
  do {                     \
  } while (0)
#define IPC_LOG_INFO(...) IPC_LOG_DEBUG(__VA_ARGS__)
#define IPC_LOG_WARN(...) IPC_LOG_DEBUG(__VA_ARGS__)
#endif
