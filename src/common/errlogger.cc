/*
 * Reduces the results of repeated passes to log lines by comparing each error's kind with the
 * remembered one. Update must see successes too, since they make a non-sticky logger forget.
 */
#include "common/errlogger.h"

#include "log/log.h"

namespace bm::common {

std::string GetErrorCode(const kit::Error& err) {
  if (!err) return "";
  // The code wins over the text, so errors with the same code but different messages count as one
  // kind.
  if (err.code() != 0) return std::to_string(err.code());
  return err.message();
}

ErrLogger::ErrLogger(std::string prefix, kit::Duration interval, bool sticky, kit::Clock& clock)
    : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), clock_(clock) {
  if (!prefix_.empty()) prefix_ += ' ';
}

bool ErrLogger::Update(const kit::Error& err) {
  if (!err) {
    if (!sticky_ && !last_code_.empty()) {
      last_code_.clear();
      last_log_.reset();
    }
    return false;
  }
  std::string code = GetErrorCode(err);
  if (code != last_code_) {
    last_code_ = std::move(code);
    last_log_ = clock_.Mono();
    log::Warnf("%s%s", prefix_, err.message());
    return true;
  }
  if (interval_ == kit::Duration::zero()) {
    log::Debugf("%s%s", prefix_, err.message());
    return false;
  }
  kit::MonoTime now = clock_.Mono();
  // With a 60 s interval, the same error at 0, 30 and 60 s is logged at 0 and 60.
  if (!last_log_ || now - *last_log_ >= interval_) {
    last_log_ = now;
    log::Warnf("%s%s", prefix_, err.message());
  }
  return false;
}

}  // namespace bm::common
