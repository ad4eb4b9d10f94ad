// IgdClient over miniupnpc.
#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "znet/upnp.hpp"

namespace znet {

namespace {

// Keeps the gateway found by discover in urls_ and data_. The other two calls take the control URL
// and service type from there, so discover must have succeeded before them.
class MiniupnpcClient final : public IgdClient {
 public:
  explicit MiniupnpcClient(std::string multicast_if) : multicast_if_(std::move(multicast_if)) {}
  ~MiniupnpcClient() override {
    // The strings in urls_ are allocated by miniupnpc, and exist only once a device has been
    // found.
    if (have_urls_) FreeUPNPUrls(&urls_);
  }

  ztypes::Result<std::string> discover(int timeout_ms) override {
    int error = 0;
    UPNPDev* devices = upnpDiscoverDevice("urn:schemas-upnp-org:device:InternetGatewayDevice:1", timeout_ms,
                                          multicast_if_.empty() ? nullptr : multicast_if_.c_str(), nullptr, 0, 0,
                                          2, &error);
    if (!devices) return ztypes::err("No response within timeout");
    char lan[64] = {};
    int found = UPNP_GetValidIGD(devices, &urls_, &data_, lan, sizeof lan);
    // The list can go on both paths: what later calls need is held in urls_ and data_.
    freeUPNPDevlist(devices);
    if (found == 0) return ztypes::err("No response within timeout");
    // Set before the test for 3, because urls_ is filled in that case too and the destructor has
    // to free it.
    have_urls_ = true;
    if (found == 3) return ztypes::err("the device found is not an Internet Gateway Device");
    return gateway_text(urls_.rootdescURL ? urls_.rootdescURL : "");
  }

  ztypes::Status add_port_mapping(std::uint16_t external_port, const std::string& internal_address,
                                  std::uint16_t internal_port, std::uint32_t lease_seconds,
                                  const std::string& description) override {
    // miniupnpc takes ports and lease as decimal text. The named strings keep the c_str() pointers
    // valid during the call.
    const std::string ext = std::to_string(external_port);
    const std::string in = std::to_string(internal_port);
    const std::string lease = std::to_string(lease_seconds);
    // The null argument is the remote host: the mapping accepts connections from any address.
    int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                                internal_address.c_str(), description.c_str(), "TCP", nullptr, lease.c_str());
    // strupnperror returns null for a code it doesn't know; the message then reads "error" with
    // the number.
    if (r != 0) return ztypes::err(fmt::format("{} ({})", strupnperror(r) ? strupnperror(r) : "error", r));
    return {};
  }

  ztypes::Result<std::string> external_ip() override {
    char ip[64] = {};
    int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip);
    // The buffer starts zeroed, so a call that reports success but writes no address is still
    // treated as a failure.
    if (r != 0 || ip[0] == '\0')
      return ztypes::err(fmt::format("{} ({})", strupnperror(r) ? strupnperror(r) : "no address", r));
    return std::string(ip);
  }

 private:
  // "http://host:port/path" -> "host:port".
  static std::string gateway_text(const std::string& url) {
    // Without a slash, find gives npos and substr keeps the whole rest. An empty URL gives an
    // empty text.
    std::string rest = url.starts_with("http://") ? url.substr(7) : url;
    return rest.substr(0, rest.find('/'));
  }

  std::string multicast_if_;
  UPNPUrls urls_{};
  IGDdatas data_{};
  bool have_urls_ = false;
};

}  // namespace

std::unique_ptr<IgdClient> make_miniupnpc_client(const std::string& multicast_if) {
  return std::make_unique<MiniupnpcClient>(multicast_if);
}

}  // namespace znet
