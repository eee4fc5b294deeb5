// ovrin-mkimage: builds and checks the Ovrin boot image.
//
//   ovrin-mkimage payload KERNEL.elf -o payload.gz --sizes payload_sizes.inc
//   ovrin-mkimage image --setup setup.elf --pm pm.elf --kernel KERNEL.elf -o ovrin.img
//   ovrin-mkimage check IMAGE
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "check.h"
#include "image.h"
#include "payload.h"

using namespace mkimage;

namespace {

// Turns one command line into one of three runs: compressing a kernel into a payload with its size
// definitions, laying out a boot image, or checking a finished image. The entry point picks a
// command from the first argument, and each command parses its own arguments, reads its files
// whole into memory, calls the library and writes or reports. The building commands compare output
// paths with input paths before reading anything, and write only after every earlier step has
// succeeded. Library steps report either an empty string for success or a bool with a message, and
// both kinds end as one line on stderr and a non-zero exit status.
const char* const kUsage =
    "usage: ovrin-mkimage payload KERNEL.elf -o payload.gz --sizes payload_sizes.inc\n"
    "       ovrin-mkimage image --setup setup.elf --pm pm.elf --kernel KERNEL.elf -o ovrin.img\n"
    "       ovrin-mkimage check IMAGE\n"
    "       ovrin-mkimage --help\n"
    "SOURCE_DATE_EPOCH sets the gzip time and the version string's date;\n"
    "OVRIN_BUILD_USER and OVRIN_BUILD_HOST set the version string's user@host.\n";

constexpr int kExitRefused = 1;  // the inputs cannot make an image, or a file cannot be read or written
constexpr int kExitUsage = 2;    // the command line is wrong

// Returns the exit status so that a command can print and leave in one statement, as in "return
// fail(err)".
int fail(const std::string& msg) {
  std::fprintf(stderr, "ovrin-mkimage: %s\n", msg.c_str());
  return kExitRefused;
}

int usage_error(const std::string& msg) {
  std::fprintf(stderr, "ovrin-mkimage: %s\n%s", msg.c_str(), kUsage);
  return kExitUsage;
}

bool is_help(const char* a) { return std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0; }

// Options are keyed by their full spelling, dashes included, so lookups use "-o" and not "o".
struct Args {
  std::map<std::string, std::string> named;
  std::vector<std::string> positional;
};

// Splits a command's arguments into "--opt value" pairs (names in `opts`)
// and positionals. "" or what is wrong with them.
std::string parse_args(int argc, char** argv, const std::vector<std::string>& opts, Args& a) {
  // Reading argv[1] relies on main having refused an empty command line. The command name only
  // prefixes the messages.
  const std::string cmd = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    bool known = false;
    for (const auto& o : opts) known |= arg == o;
    if (known) {
      if (a.named.count(arg)) return cmd + ": option " + arg + " given twice";
      if (i + 1 >= argc) return cmd + ": option " + arg + " needs a file name";
      // The next argument is taken as the value whatever it looks like, and the increment keeps
      // the loop from seeing it again: "-o --sizes x" stores "--sizes" under "-o" and leaves "x"
      // as a positional.
      a.named[arg] = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return cmd + ": unknown option \"" + arg + "\"";
    } else {
      // A lone "-" or an empty argument also lands here, since only longer arguments starting with
      // a dash count as options.
      a.positional.push_back(arg);
    }
  }
  // Every option a command lists is mandatory. The commands rely on this when they index the map,
  // which would otherwise insert an empty path for a missing key.
  for (const auto& o : opts)
    if (!a.named.count(o)) return cmd + ": option " + o + " is missing";
  return "";
}

// Whether two paths name one file: the same inode when both exist (through
// links and other spellings), else the same place in the same directory.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  const bool ea = ::stat(a.c_str(), &sa) == 0, eb = ::stat(b.c_str(), &sb) == 0;
  if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // A path that exists and one that does not cannot name the same file at this moment.
  if (ea || eb) return false;
  // Neither file exists yet, so realpath can only resolve the directory; the last component is
  // compared as spelled. With an existing directory "out", "out/x" and "./out/x" give the same
  // place. If the directory cannot be resolved, its text is used as typed.
  auto place = [](const std::string& p) {
    const size_t slash = p.rfind('/');
    // "x" gives ".", "/x" gives "/" and "a/b/x" gives "a/b".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    char real[PATH_MAX];
    return (::realpath(dir.c_str(), real) ? std::string(real) : dir) + "/" + base;
  };
  return place(a) == place(b);
}

using Named = std::pair<std::string, std::string>;  // what, path

// Refuses an output that is one of the inputs or another output. "" or why.
std::string distinct_outputs(const std::vector<Named>& inputs, const std::vector<Named>& outputs) {
  for (size_t o = 0; o < outputs.size(); ++o) {
    for (const auto& in : inputs)
      if (same_file(outputs[o].second, in.second))
        return outputs[o].second + ": the output (" + outputs[o].first + ") is the " + in.first + " " +
               in.second + "; it would overwrite its own input";
    // Starting at o + 1 compares each pair of outputs once and never an output with itself.
    for (size_t p = o + 1; p < outputs.size(); ++p)
      if (same_file(outputs[o].second, outputs[p].second))
        return outputs[o].second + ": " + outputs[o].first + " and " + outputs[p].first + " name the same file";
  }
  return "";
}

int cmd_payload(int argc, char** argv) {
  Args a;
  if (std::string e = parse_args(argc, argv, {"-o", "--sizes"}, a); !e.empty()) return usage_error(e);
  if (a.positional.size() != 1)
    return usage_error("payload: one kernel file wanted, " + std::to_string(a.positional.size()) + " given");
  const std::string& kernel_path = a.positional[0];
  if (std::string e = distinct_outputs({{"kernel", kernel_path}}, {{"-o", a.named["-o"]}, {"--sizes", a.named["--sizes"]}});
      !e.empty())
    return fail(e);
  std::string err;
  Bytes kernel;
  if (!read_file(kernel_path, kernel, err)) return fail(err);
  uint64_t seconds;
  if (!build_time(seconds, err)) return fail(err);
  Payload p;
  // The gzip header holds the time in four bytes, hence the narrowing. A SOURCE_DATE_EPOCH beyond
  // that range has already been refused by build_time.
  if (std::string e = build_payload(kernel, kernel_path, uint32_t(seconds), p); !e.empty()) return fail(e);
  const std::string inc = sizes_include(p);
  const Bytes inc_bytes(inc.begin(), inc.end());
  // Both outputs go into one call because the sizes describe exactly this compressed stream. The
  // call receives pointers, so p and inc_bytes must stay alive until it returns.
  if (!write_files_atomically({{a.named["-o"], &p.gz}, {a.named["--sizes"], &inc_bytes}}, err)) return fail(err);
  return 0;
}

int cmd_image(int argc, char** argv) {
  Args a;
  if (std::string e = parse_args(argc, argv, {"--setup", "--pm", "--kernel", "-o"}, a); !e.empty())
    return usage_error(e);
  if (!a.positional.empty()) return usage_error("image: unexpected argument \"" + a.positional[0] + "\"");
  if (std::string e = distinct_outputs(
          {{"setup program", a.named["--setup"]}, {"protected-mode part", a.named["--pm"]}, {"kernel", a.named["--kernel"]}},
          {{"-o", a.named["-o"]}});
      !e.empty())
    return fail(e);
  std::string err;
  Bytes setup, pm, kernel;
  // Reading stops at the first file that fails, so err describes that one.
  if (!read_file(a.named["--setup"], setup, err) || !read_file(a.named["--pm"], pm, err) ||
      !read_file(a.named["--kernel"], kernel, err))
    return fail(err);
  uint64_t seconds;
  if (!build_time(seconds, err)) return fail(err);
  std::string builder;
  if (!builder_identity(builder, err)) return fail(err);
  // The values are matched to the fields of ImageInputs by position, so their order must follow
  // the struct. It holds pointers to the three buffers, which must outlive the build_image call.
  ImageInputs in{&setup, a.named["--setup"], &pm, a.named["--pm"], &kernel, a.named["--kernel"], seconds, builder};
  Bytes img;
  if (std::string e = build_image(in, img); !e.empty()) return fail(e);
  if (!write_files_atomically({{a.named["-o"], &img}}, err)) return fail(err);
  return 0;
}

int cmd_check(int argc, char** argv) {
  Args a;
  // With no option names given, anything that looks like an option is refused.
  if (std::string e = parse_args(argc, argv, {}, a); !e.empty()) return usage_error(e);
  if (a.positional.size() != 1)
    return usage_error("check: one image file wanted, " + std::to_string(a.positional.size()) + " given");
  const std::string& path = a.positional[0];
  std::string err;
  Bytes img;
  if (!read_file(path, img, err)) return fail(err);
  const CheckReport r = check_image(img);
  // Every failed relation gets its own line before the summary, so one run shows them all.
  for (const auto& f : r.failures) std::fprintf(stderr, "ovrin-mkimage: %s: %s\n", path.c_str(), f.c_str());
  if (!r.ok()) {
    std::fprintf(stderr, "ovrin-mkimage: %s: %zu of %u relations fail\n", path.c_str(), r.failures.size(), r.checked);
    return kExitRefused;
  }
  std::printf("%s: all %u relations hold\n", path.c_str(), r.checked);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is looked for in all arguments before anything else, so it wins over a wrong command line
  // and even over an option's value: "image -o -h" prints the usage on stdout and exits with 0.
  for (int i = 1; i < argc; ++i)
    if (is_help(argv[i])) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  if (argc < 2) return usage_error("no command given");
  const std::string cmd = argv[1];
  if (cmd == "payload") return cmd_payload(argc, argv);
  if (cmd == "image") return cmd_image(argc, argv);
  if (cmd == "check") return cmd_check(argc, argv);
  if (cmd.size() > 1 && cmd[0] == '-') return usage_error("unknown option \"" + cmd + "\"");
  return usage_error("unknown command \"" + cmd + "\"");
}
