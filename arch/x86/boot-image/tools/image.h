// The `image` step: lays out ovrin.img from the linked setup program, the
// linked protected-mode part and the kernel, and fills every derived field.
#pragma once

#include <cstdint>
#include <string>

#include "bytes.h"

namespace mkimage {

struct ImageInputs {
  const Bytes* setup;
  std::string setup_name;
  const Bytes* pm;
  std::string pm_name;
  const Bytes* kernel;
  std::string kernel_name;
  uint64_t build_seconds;   // the version string's date
  std::string builder;      // "user@host" in the version string
};

// What the layout came to, for messages and tests.
struct ImageFacts {
  uint32_t setup_sects = 0;
  uint64_t setup_part = 0, pm_part = 0, file_size = 0;
  uint64_t payload_length = 0, output_len = 0, run_size = 0, copy_offset = 0, init_size = 0;
  std::string version;
};

constexpr const char* kOvrinRelease = "Ovrin 0.1.0";

// The version text: release, builder, date (UTC), at most 86 characters.
std::string version_string(const std::string& builder, uint64_t seconds);

// "" and the image in `out`, or the refusal.
std::string build_image(const ImageInputs& in, Bytes& out, ImageFacts* facts = nullptr);

// "user@host" for the version string: OVRIN_BUILD_USER and OVRIN_BUILD_HOST
// when set and not empty, else this process's user and the host name.
// False with `err` set when a setting is not printable ASCII.
constexpr const char* kBuildUserVar = "OVRIN_BUILD_USER";
constexpr const char* kBuildHostVar = "OVRIN_BUILD_HOST";
bool builder_identity(std::string& who, std::string& err);

}  // namespace mkimage
