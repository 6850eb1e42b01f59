// AppError: the error value of the command layer.
//
// Fourteen variants, each carrying one message. The text form is a Chinese
// category label, ": " and the message; across the command bridge an error
// travels as a JSON object whose only member is the variant name.
// Plain value type; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace norvix {

class AppError {
 public:
  // Declaration order fixes the tag numbers 0..13.
  enum class Kind {
    Config,
    Model,
    Inference,
    Cache,
    Io,
    Network,
    InvalidArgument,
    NotFound,
    Internal,
    InternalError,
    IoError,
    ValidationError,
    Timeout,
    Cancelled,
  };

  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static AppError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static AppError model(std::string m) { return {Kind::Model, std::move(m)}; }
  static AppError inference(std::string m) { return {Kind::Inference, std::move(m)}; }
  static AppError cache(std::string m) { return {Kind::Cache, std::move(m)}; }
  static AppError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static AppError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static AppError invalid_argument(std::string m) { return {Kind::InvalidArgument, std::move(m)}; }
  static AppError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AppError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static AppError internal_error(std::string m) { return {Kind::InternalError, std::move(m)}; }
  static AppError io_error(std::string m) { return {Kind::IoError, std::move(m)}; }
  static AppError validation(std::string m) { return {Kind::ValidationError, std::move(m)}; }
  static AppError timeout(std::string m) { return {Kind::Timeout, std::move(m)}; }
  static AppError cancelled(std::string m) { return {Kind::Cancelled, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "模型错误: " + message, and so on.
  std::string to_string() const;
  // {"<Variant>": message}
  nlohmann::json to_json() const;

  static std::string_view variant_name(Kind kind);
  static std::string_view label(Kind kind);

  bool operator==(const AppError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace norvix
