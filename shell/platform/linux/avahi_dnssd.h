#pragma once
// DNS-SD through the Avahi client library: one entry group per registration, published for the
// host name Avahi itself announces.
#include <memory>

#include "platform/dnssd.h"

namespace varnock::platform::linux_impl {

std::shared_ptr<DnsSdPublisher> make_avahi_publisher();

}  // namespace varnock::platform::linux_impl
