#include "kolvanic/util/log/log.h"

namespace kolvanic::util::log {

namespace {

class NoopLogger : public Logger {
 public:
  std::shared_ptr<Logger> Sub(std::string_view) const override { return Noop(); }

 protected:
  bool Enabled(platform::log::Level) const override { return false; }
  void Write(platform::log::Level, std::string_view) const override {}
};

}  // namespace

void Logger::Emit(platform::log::Level level, std::string_view format, fmt::format_args args) const {
  if (!Enabled(level)) return;
  std::string message;
  try {
    message = fmt::vformat(format, args);
  } catch (const fmt::format_error& e) {
    // A broken format is a bug in the caller; keep the record rather than lose it.
    message = std::string(format) + " (bad format: " + e.what() + ")";
  }
  Write(level, message);
}

LoggerPtr Noop() {
  static const auto& noop = *new LoggerPtr(std::make_shared<NoopLogger>());
  return noop;
}

LoggerPtr Structured(platform::log::Logger logger) { return std::make_shared<StructuredLogger>("", std::move(logger)); }

std::shared_ptr<Logger> StructuredLogger::Sub(std::string_view module) const {
  std::string path = mod_.empty() ? std::string(module) : mod_ + "/" + std::string(module);
  auto child = logger_.With({platform::log::Str("sublogger", path)});
  return std::make_shared<StructuredLogger>(std::move(path), std::move(child));
}

size_t StructuredLogger::WriteRaw(std::string_view bytes) const {
  std::string_view message = bytes;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // A record without a level: written at the lowest level the logger keeps.
  logger_.Log(logger_.MinLevel(), message);
  return bytes.size();
}

}  // namespace kolvanic::util::log
