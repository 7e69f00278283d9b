/*
 * Opens connections through proxy::DialTCP and logs failures at debug level before passing the
 * result on unchanged.
 */
#include "log/log.h"
#include "xnet/netsetup.h"

namespace bm::xnet {

kit::Result<Conn> Dial(CancelContext* ctx, std::string_view network, std::string_view address,
                       std::chrono::nanoseconds connect_timeout, std::chrono::nanoseconds rw_timeout) {
  proxy::TcpOptions options;
  options.connect_timeout = connect_timeout;
  // A connect timeout of 30 s gives 22.5 s here.
  options.keep_alive = connect_timeout * 3 / 4;
  // Holds the bare pointer, so ctx must outlive every call of this function.
  if (ctx) options.cancelled = [ctx] { return ctx->Done(); };
  auto conn = proxy::DialTCP(network, address, options);
  if (!conn) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx != nullptr, network, address, connect_timeout,
                rw_timeout, conn.error().message());
  }
  return conn;
}

kit::Result<Conn> TimeoutCapableDialer::Dial(std::string_view network, std::string_view address) {
  // The qualifier is needed: a plain Dial would find this member instead. The null context means
  // this dial cannot be cancelled.
  return xnet::Dial(nullptr, network, address, dial_timeout_);
}

}  // namespace bm::xnet
