/*
 * Turns an AppError into its text and JSON forms. Both go through one constant table indexed by
 * the kind's numeric value, so names and labels stay together in a single row.
 */
#include "base/error.h"

#include <array>

#include <nlohmann/json.hpp>

namespace norvix {
namespace {

struct ErrorRow {
  AppError::Kind kind;
  std::string_view name;
  std::string_view label;
};

// Rows must follow the declaration order of AppError::Kind, because row_of indexes by position and
// does not compare the kind field. A new variant needs its row at the same place and a larger
// array size.
constexpr std::array<ErrorRow, 14> kErrorRows{{
    {AppError::Kind::Config, "Config", "配置错误: "},
    {AppError::Kind::Model, "Model", "模型错误: "},
    {AppError::Kind::Inference, "Inference", "推理错误: "},
    {AppError::Kind::Cache, "Cache", "缓存错误: "},
    {AppError::Kind::Io, "Io", "IO错误: "},
    {AppError::Kind::Network, "Network", "网络错误: "},
    {AppError::Kind::InvalidArgument, "InvalidArgument", "参数错误: "},
    {AppError::Kind::NotFound, "NotFound", "未找到: "},
    {AppError::Kind::Internal, "Internal", "内部错误: "},
    {AppError::Kind::InternalError, "InternalError", "内部错误: "},
    {AppError::Kind::IoError, "IoError", "IO错误: "},
    {AppError::Kind::ValidationError, "ValidationError", "验证错误: "},
    {AppError::Kind::Timeout, "Timeout", "超时错误: "},
    {AppError::Kind::Cancelled, "Cancelled", "取消错误: "},
}};

const ErrorRow& row_of(AppError::Kind kind) { return kErrorRows[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view AppError::variant_name(Kind kind) { return row_of(kind).name; }
std::string_view AppError::label(Kind kind) { return row_of(kind).label; }

std::string AppError::to_string() const {
  std::string out(label(kind_));
  out += message_;
  return out;
}

// The variant name keeps kinds apart that share a label: Internal and InternalError print the same
// text but give different JSON keys.
nlohmann::json AppError::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j[std::string(variant_name(kind_))] = message_;
  return j;
}

}  // namespace norvix
