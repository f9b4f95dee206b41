#pragma once
// The C interface of the rule-resource service: one entry that runs a
// command given as JSON and returns its reply (released with
// native_string_free), and the three entries of the active-request table.

#include <cstddef>
#include <cstdint>

#include "rules/resources/dispatch.h"

extern "C" {
char* acl_updater_command(const std::uint8_t* data, std::size_t len, AclProgressCallback progress, void* context);
void acl_request_register(const std::uint8_t* data, std::size_t len);
void acl_request_cancel(const std::uint8_t* data, std::size_t len);
void acl_request_unregister(const std::uint8_t* data, std::size_t len);
}
