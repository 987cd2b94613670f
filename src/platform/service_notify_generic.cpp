#include "platform/service_notify.hpp"

namespace skarnveld {

// No service manager here takes such messages: never active.
ServiceNotifier::ServiceNotifier() = default;
ServiceNotifier::~ServiceNotifier() = default;

std::error_code ServiceNotifier::send(std::string_view) { return std::make_error_code(std::errc::not_supported); }

} // namespace skarnveld
