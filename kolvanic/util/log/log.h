// The transport's logger: four levels with fmt-style formats ("{}") and
// sub-loggers per module. Structured hands every record to platform/log with
// a `sublogger` field naming the module path; Noop drops everything.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace kolvanic::util::log {

class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
  void Debugf(std::string_view format, A&&... args) const {
    Emit(platform::log::Level::kDebug, format, fmt::make_format_args(args...));
  }
  template <class... A>
  void Errorf(std::string_view format, A&&... args) const {
    Emit(platform::log::Level::kError, format, fmt::make_format_args(args...));
  }
  template <class... A>
  void Infof(std::string_view format, A&&... args) const {
    Emit(platform::log::Level::kInfo, format, fmt::make_format_args(args...));
  }
  template <class... A>
  void Warnf(std::string_view format, A&&... args) const {
    Emit(platform::log::Level::kWarn, format, fmt::make_format_args(args...));
  }
  // A child logger for one module.
  virtual std::shared_ptr<Logger> Sub(std::string_view module) const = 0;

 protected:
  virtual bool Enabled(platform::log::Level level) const = 0;
  virtual void Write(platform::log::Level level, std::string_view message) const = 0;

 private:
  void Emit(platform::log::Level level, std::string_view format, fmt::format_args args) const;
};

using LoggerPtr = std::shared_ptr<Logger>;

// The shared logger that drops everything.
LoggerPtr Noop();
// A logger over the system's structured logger.
LoggerPtr Structured(platform::log::Logger logger);

class StructuredLogger : public Logger {
 public:
  StructuredLogger(std::string mod, platform::log::Logger logger) : mod_(std::move(mod)), logger_(std::move(logger)) {}
  std::shared_ptr<Logger> Sub(std::string_view module) const override;
  // Raw writer: the bytes less one trailing line feed become one record
  // without a level; gives the full byte count.
  size_t WriteRaw(std::string_view bytes) const;
  const std::string& Module() const { return mod_; }

 protected:
  bool Enabled(platform::log::Level level) const override { return level >= logger_.MinLevel(); }
  void Write(platform::log::Level level, std::string_view message) const override { logger_.Log(level, message); }

 private:
  std::string mod_;
  platform::log::Logger logger_;
};

}  // namespace kolvanic::util::log
