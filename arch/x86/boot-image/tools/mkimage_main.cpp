// ovrin-mkimage: builds and checks the Ovrin boot image.
//
//   ovrin-mkimage payload KERNEL.elf -o payload.gz --sizes payload_sizes.inc
//   ovrin-mkimage image --setup setup.elf --pm pm.elf --kernel KERNEL.elf -o ovrin.img
//   ovrin-mkimage check IMAGE
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "image.h"
#include "payload.h"

using namespace mkimage;

namespace {

const char* const kUsage =
    "usage: ovrin-mkimage payload KERNEL.elf -o payload.gz --sizes payload_sizes.inc\n"
    "       ovrin-mkimage image --setup setup.elf --pm pm.elf --kernel KERNEL.elf -o ovrin.img\n"
    "       ovrin-mkimage check IMAGE\n";

int fail(const std::string& msg) {
  std::fprintf(stderr, "ovrin-mkimage: %s\n", msg.c_str());
  return 1;
}

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Splits "--opt value" pairs (names listed in `opts`) from positionals.
bool parse_args(int argc, char** argv, const std::vector<std::string>& opts,
                std::map<std::string, std::string>& named, std::vector<std::string>& positional) {
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    bool known = false;
    for (const auto& o : opts)
      if (a == o) known = true;
    if (known) {
      if (i + 1 >= argc || named.count(a)) return false;
      named[a] = argv[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      return false;
    } else {
      positional.push_back(a);
    }
  }
  return true;
}

int cmd_payload(int argc, char** argv) {
  std::map<std::string, std::string> named;
  std::vector<std::string> pos;
  if (!parse_args(argc, argv, {"-o", "--sizes"}, named, pos) || pos.size() != 1 || !named.count("-o") ||
      !named.count("--sizes"))
    return usage();
  std::string err;
  Bytes kernel;
  if (!read_file(pos[0], kernel, err)) return fail(err);
  uint64_t seconds;
  if (!build_time(seconds, err)) return fail(err);
  Payload p;
  if (std::string e = build_payload(kernel, pos[0], uint32_t(seconds), p); !e.empty()) return fail(e);
  const std::string inc = sizes_include(p);
  const Bytes inc_bytes(inc.begin(), inc.end());
  if (!write_files_atomically({{named["-o"], &p.gz}, {named["--sizes"], &inc_bytes}}, err)) return fail(err);
  return 0;
}

int cmd_image(int argc, char** argv) {
  std::map<std::string, std::string> named;
  std::vector<std::string> pos;
  if (!parse_args(argc, argv, {"--setup", "--pm", "--kernel", "-o"}, named, pos) || !pos.empty() ||
      named.size() != 4)
    return usage();
  std::string err;
  Bytes setup, pm, kernel;
  if (!read_file(named["--setup"], setup, err) || !read_file(named["--pm"], pm, err) ||
      !read_file(named["--kernel"], kernel, err))
    return fail(err);
  uint64_t seconds;
  if (!build_time(seconds, err)) return fail(err);
  ImageInputs in{&setup, named["--setup"], &pm, named["--pm"], &kernel, named["--kernel"], seconds,
                 default_builder()};
  Bytes img;
  if (std::string e = build_image(in, img); !e.empty()) return fail(e);
  if (!write_files_atomically({{named["-o"], &img}}, err)) return fail(err);
  return 0;
}

int cmd_check(int argc, char** argv) {
  if (argc != 3) return usage();
  std::string err;
  Bytes img;
  if (!read_file(argv[2], img, err)) return fail(err);
  const CheckReport r = check_image(img);
  for (const auto& f : r.failures) std::fprintf(stderr, "ovrin-mkimage: %s: %s\n", argv[2], f.c_str());
  if (!r.ok()) {
    std::fprintf(stderr, "ovrin-mkimage: %s: %zu of %u relations fail\n", argv[2], r.failures.size(), r.checked);
    return 1;
  }
  std::printf("%s: all %u relations hold\n", argv[2], r.checked);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "payload") return cmd_payload(argc, argv);
  if (cmd == "image") return cmd_image(argc, argv);
  if (cmd == "check") return cmd_check(argc, argv);
  return usage();
}
