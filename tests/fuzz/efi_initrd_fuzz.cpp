// "efi=" and "initrd=" (efi_parse_stub_options, efi_load_cmdline_files)
// over fuzzed command lines against a fake boot volume whose files answer
// with fuzzed sizes, short, failing, empty or overlong reads and failing
// information queries.
//
// Properties: every name opened is what a name may be (at most 255 UTF-16
// units, no slash, no space or line end); no read asks for more than the
// chunk size or the file's rest; on success the block is the opened files'
// bytes back to back and every file is closed; on any failure both outs are
// 0, the block is released and every file is closed; no pool block is left.
//
// Input: the chunk size and the ceiling, the number of files, each file's
// behaviour and bytes, then the command line. Files are put on the volume
// under the names the command line gives them (read as ASCII, which is what
// the stub opens for ASCII names); a file may be left off to be missing.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_efi.h"

using host::efi::FileSpec;

namespace {

constexpr uint64_t REGION = 0x10000000;
constexpr uint64_t REGION_SIZE = 64ull << 20;

// The names in command-line order, as an ASCII reading of the rule.
std::vector<std::string> ascii_names(const std::string& line)
{
    std::vector<std::string> names;
    size_t p = 0;
    for (;;) {
        size_t at = line.find("initrd=", p);
        if (at == std::string::npos)
            return names;
        p = at + 7;
        while (p < line.size() && (line[p] == '/' || line[p] == '\\'))
            p++;
        std::string name;
        while (p < line.size() && line[p] != ' ' && line[p] != '\n') {
            if (name.size() < 255)
                name += line[p] == '/' ? '\\' : line[p];
            p++;
        }
        names.push_back(name);
        if (p >= line.size())
            return names;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    fuzz::EfiRig rig;
    auto& fw = rig.fw;
    fw.map = {fuzz::conventional(REGION, REGION_SIZE)};

    const uint8_t chunk_choice = in.u8();
    efi_file_chunk_size = chunk_choice < 0x80 ? 1 + chunk_choice * 37 : 0x100000;
    const uint8_t ceiling_choice = in.u8();
    const uint64_t ceiling = ceiling_choice < 0x40 ? REGION + in.u32() % (REGION_SIZE + 0x100000)
                             : ceiling_choice < 0x80 ? ~0ull : 0x7fffffff;

    struct Scripted {
        FileSpec spec;
        bool missing;
    };
    std::vector<Scripted> scripted(in.u8() % 5);
    for (Scripted& s : scripted) {
        const uint8_t how = in.u8();
        s.missing = (how & 7) == 7;
        s.spec.bytes = in.bytes(in.u16() % 6000);
        if (how & 0x08)
            s.spec.file_size = in.u16() % 7000;
        if (how & 0x10)
            s.spec.deliver_at_most = 1 + in.u8();
        if (how & 0x20) {
            const uint8_t fault = in.u8();
            const int nth = 1 + (fault >> 3);
            switch (fault & 7) {
            case 0: s.spec.fail_read = nth; break;
            case 1: s.spec.overlong_read = nth; break;
            case 2: s.spec.zero_read = nth; break;
            case 3: s.spec.open_status = EFI_ACCESS_DENIED; break;
            case 4: s.spec.size_query_status = (fault & 8) ? EFI_SUCCESS : EFI_DEVICE_ERROR; break;
            case 5: s.spec.info_too_small = nth; break;
            case 6: s.spec.info_status = EFI_ABORTED; break;
            case 7: s.spec.info_size = fault >> 3; break;
            }
        }
    }
    const std::vector<uint8_t> rest = in.rest();
    std::string line(rest.begin(), rest.end());
    line = line.substr(0, line.find('\0'));

    // The volume: the i-th scripted file under the i-th name (the last one
    // serves the names beyond).
    const std::vector<std::string> names = ascii_names(line);
    for (size_t i = 0; i < names.size() && !scripted.empty(); i++) {
        const Scripted& s = scripted[i < scripted.size() ? i : scripted.size() - 1];
        if (!s.missing && !fw.files.count(names[i]))
            fw.files[names[i]] = s.spec;
    }

    efi_parse_stub_options(line.c_str());
    const uint64_t chunk = efi_file_chunk_size;
    fw.calls.clear();
    uint64_t address = 1, loaded = 1;
    const efi_status_t status =
        efi_load_cmdline_files(rig.st(), &fw.loaded_image, line.c_str(), "initrd=", ceiling, &address, &loaded);

    FUZZ_CHECK(fw.open_files() == 0, "a file is still open");
    FUZZ_CHECK(fw.pools.empty(), "a pool block is still allocated");
    size_t files_opened = 0;
    std::vector<uint8_t> expected;
    for (const auto& f : fw.opened) {
        if (f->root)
            continue;
        files_opened++;
        std::u16string units = host::efi::utf16(f->name);
        FUZZ_CHECK(units.size() <= 255, "a name of " + std::to_string(units.size()) + " units");
        FUZZ_CHECK(f->name.find_first_of(std::string("/ \n\0", 4)) == std::string::npos, "name \"" + f->name + "\"");
        const FileSpec& spec = *f->spec;
        expected.insert(expected.end(), spec.bytes.begin(), spec.bytes.begin() + std::min<uint64_t>(f->position, spec.bytes.size()));
    }
    FUZZ_CHECK(files_opened <= names.size(), "more files opened than the line names");
    for (const std::string& c : fw.calls) {
        if (c.compare(0, 5, "Read ") != 0)
            continue;
        uint64_t asked = std::stoull(c.substr(c.rfind(' ') + 1));
        FUZZ_CHECK(asked > 0 && asked <= chunk, "\"" + c + "\" with chunks of " + std::to_string(chunk));
    }

    if (status != EFI_SUCCESS) {
        FUZZ_CHECK(address == 0 && loaded == 0, "a failure that left the outs set");
        FUZZ_CHECK(fw.page_blocks.empty(), "a failure that kept the block");
        return 0;
    }
    FUZZ_CHECK(files_opened == names.size(), "success with " + std::to_string(files_opened) + " of " +
                                                 std::to_string(names.size()) + " files opened");
    if (loaded == 0) {
        FUZZ_CHECK(address == 0 && fw.page_blocks.empty(), "an empty load with a block");
        return 0;
    }
    FUZZ_CHECK(fw.page_blocks.size() == 1 && fw.page_blocks[0].address == address, "the block is not the one allocation");
    FUZZ_CHECK(address + loaded - 1 <= ceiling, "the block ends above the ceiling");
    FUZZ_CHECK(loaded == expected.size(), "size " + std::to_string(loaded) + ", the reads gave " + std::to_string(expected.size()));
    FUZZ_CHECK(std::memcmp((const void*)(uintptr_t)address, expected.data(), expected.size()) == 0,
               "the block does not hold the files back to back");
    return 0;
}
