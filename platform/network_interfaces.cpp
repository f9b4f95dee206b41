/*
 * Turns the getifaddrs list into one record per interface name, sorted by index, with a link kind
 * added from sysfs. The kernel list mixes packet and IP entries of the same link, so they are
 * first merged in a map keyed by name. Kinds are worked out only after the whole list has been
 * walked, when the hardware type is known. Helpers treat missing sysfs data as "says nothing", so
 * the only error returned is a failed getifaddrs call.
 */
#include "platform/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "common/atomic_file.h"

namespace vx::platform {
namespace {

// sysfs attributes are a few bytes; a bound keeps a hostile fake root harmless.
constexpr std::size_t kAttributeLimit = 4096;

// An attribute that cannot be read, whatever stands at its name, says nothing.
std::string read_attribute(const std::filesystem::path& path) {
  auto text = read_file(path, kAttributeLimit);
  return text.ok() ? std::move(text).value() : std::string();
}

// Returns the value of the first DEVTYPE= line, or an empty string when there is none. For
// "INTERFACE=vxc\nDEVTYPE=wwan\n" the first pass skips the INTERFACE line and the second returns
// "wwan".
std::string uevent_devtype(const std::filesystem::path& folder) {
  const std::string text = read_attribute(folder / "uevent");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts; start then becomes size + 1 and ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.starts_with("DEVTYPE=")) return std::string(line.substr(8));
    start = end + 1;
  }
  return {};
}

unsigned prefix_length_of(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  unsigned bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += static_cast<unsigned>(std::popcount(bytes[i]));
  return bits;
}

std::string mac_text(const sockaddr_ll& link) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // The kernel states the length separately from the array, so it is capped at the array's size. A
  // length of 0 yields an empty string.
  const std::size_t length = std::min<std::size_t>(link.sll_halen, sizeof(link.sll_addr));
  for (std::size_t i = 0; i < length; ++i) {
    if (i != 0) text += ':';
    text += kHex[link.sll_addr[i] >> 4];
    text += kHex[link.sll_addr[i] & 0xf];
  }
  return text;
}

// Interface names never hold '/' and are never "." or ".." (the kernel
// refuses them), so the name is one path component.
InterfaceKind kind_of(const std::filesystem::path& sysfs_root, const std::string& name,
                      std::optional<unsigned> hardware_type) {
  const auto folder = sysfs_root / name;
  // The error_code overload keeps a missing folder from throwing; it simply reads as not wireless.
  std::error_code error;
  if (std::filesystem::is_directory(folder / "wireless", error)) return InterfaceKind::wifi;
  const std::string devtype = uevent_devtype(folder);
  if (devtype == "wlan") return InterfaceKind::wifi;
  if (devtype == "wwan") return InterfaceKind::cellular;
  // An empty optional never equals ARPHRD_ETHER, so a link without a packet entry falls through to
  // unknown.
  if (hardware_type == ARPHRD_ETHER) return InterfaceKind::ethernet;
  return InterfaceKind::unknown;
}

// Lets unique_ptr release the list on every return path; the entries and the addresses they point
// to live until then.
struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

}  // namespace

std::string_view interface_kind_name(InterfaceKind kind) {
  switch (kind) {
    case InterfaceKind::ethernet: return "ethernet";
    case InterfaceKind::wifi: return "wifi";
    case InterfaceKind::cellular: return "cellular";
    case InterfaceKind::unknown: break;
  }
  return "unknown";
}


Result<std::vector<NetworkInterface>> read_network_interfaces(const std::filesystem::path& sysfs_root) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    // Saved at once, because building the message may call functions that change errno.
    const int error = errno;
    return make_error("interfaces_unavailable", std::string("cannot list network interfaces: ") +
                                                    std::strerror(error) + " (os error " + std::to_string(error) + ")");
  }
  const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  // getifaddrs lists one AF_PACKET entry per link, then the IP entries; a
  // link without a packet entry (none seen, but cheap to allow) is still kept.
  struct Entry {
    NetworkInterface link;
    std::optional<unsigned> hardware_type;
  };
  std::map<std::string, Entry> by_name;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    // Entries of one link share a name, so later ones find the record made by the first.
    auto [it, fresh] = by_name.try_emplace(entry->ifa_name);
    NetworkInterface& link = it->second.link;
    if (fresh) {
      link.name = entry->ifa_name;
      link.up = (entry->ifa_flags & IFF_UP) != 0;
      link.running = (entry->ifa_flags & IFF_RUNNING) != 0;
      link.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      // Provisional index for a link without a packet entry; the AF_PACKET branch overwrites it.
      link.index = ::if_nametoindex(entry->ifa_name);
    }
    const sockaddr* address = entry->ifa_addr;
    if (address == nullptr) continue;
    if (address->sa_family == AF_PACKET) {
      const auto& packet = *reinterpret_cast<const sockaddr_ll*>(address);
      link.index = static_cast<unsigned>(packet.sll_ifindex);
      link.mac = mac_text(packet);
      it->second.hardware_type = packet.sll_hatype;
    } else if (address->sa_family == AF_INET || address->sa_family == AF_INET6) {
      InterfaceAddress item;
      item.ipv6 = address->sa_family == AF_INET6;
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw_address =
          item.ipv6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr)
                    : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
      // Skips just this address; the link itself is already in the map.
      if (::inet_ntop(address->sa_family, raw_address, text, sizeof(text)) == nullptr) continue;
      item.address = text;
      item.prefix_length = prefix_length_of(entry->ifa_netmask);
      if (item.ipv6) item.scope_id = reinterpret_cast<const sockaddr_in6*>(address)->sin6_scope_id;
      link.addresses.push_back(std::move(item));
    }
  }

  std::vector<NetworkInterface> links;
  links.reserve(by_name.size());
  for (auto& [name, entry] : by_name) {
    // The sysfs lookup uses the map key, which stays intact when the link is moved out below.
    entry.link.kind = kind_of(sysfs_root, name, entry.hardware_type);
    links.push_back(std::move(entry.link));
  }
  // The map yields names in alphabetical order, and the stable sort keeps that order for links
  // with equal indexes.
  std::stable_sort(links.begin(), links.end(),
                   [](const NetworkInterface& a, const NetworkInterface& b) { return a.index < b.index; });
  return links;
}

}  // namespace vx::platform
