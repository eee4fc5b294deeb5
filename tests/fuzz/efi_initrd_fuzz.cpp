// "efi=" and "initrd=" (efi_parse_stub_options, efi_load_cmdline_files)
// over fuzzed command lines against a fake boot volume whose files answer
// with fuzzed sizes, short, failing, empty or overlong reads and failing
// information queries.
//
// Properties: every name opened is what a name may be (at most 255 UTF-16
// units, no slash, no space or line end) and is, in order, what a reference
// reading of the command line gives (its own UTF-8 decoder below: ill-formed
// bytes one U+FFFD each); no read asks for more than the chunk size or the
// file's rest; on success the block is the opened files' bytes back to back
// and every file is closed; on any failure both outs are 0, the block is
// released and every file is closed; no pool block is left.
//
// Input: the chunk size and the ceiling, the number of files, each file's
// behaviour and bytes, then the command line. Files are put on the volume
// under the names the reference reading gives; a file may be left off to be
// missing.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_efi.h"

using host::efi::FileSpec;

namespace {

constexpr uint64_t REGION = 0x10000000;
constexpr uint64_t REGION_SIZE = 64ull << 20;

// One character of UTF-8 at line[p]: decoded whole, then judged. A lead
// byte without its continuation bytes, or a sequence that is overlong, a
// surrogate or beyond U+10FFFF, is U+FFFD for its first byte alone.
char32_t decode_one(const std::string& line, size_t& p)
{
    const unsigned char b = (unsigned char)line[p];
    const int length = b < 0x80 ? 1 : b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
    if (length == 1) {
        p++;
        return b;
    }
    char32_t cp = length ? b & (0xff >> (length + 1)) : 0;
    bool good = length != 0 && p + length <= line.size();
    for (int i = 1; good && i < length; i++) {
        const unsigned char c = (unsigned char)line[p + i];
        good = (c & 0xc0) == 0x80;
        cp = cp << 6 | (c & 0x3f);
    }
    static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (good && (cp < least[length] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff))
        good = false;
    p += good ? length : 1;
    return good ? cp : 0xfffd;
}

bool ends_name(const std::string& line, size_t p)
{
    return p >= line.size() || line[p] == ' ' || line[p] == '\n';
}

// The names the stub opens, in order, as UTF-16: as many as the prefix
// occurs before the end (each name read to its end for the count), each
// then read from where the last one stopped copying, at most 255 units.
std::vector<std::u16string> reference_names(const std::string& line)
{
    const std::string prefix = "initrd=";
    auto skip_separators = [&](size_t p) {
        while (p < line.size() && (line[p] == '/' || line[p] == '\\'))
            p++;
        return p;
    };
    size_t count = 0;
    for (size_t p = 0;;) {
        const size_t at = line.find(prefix, p);
        if (at == std::string::npos)
            break;
        for (p = skip_separators(at + prefix.size()); !ends_name(line, p); p++) {
        }
        count++;
        if (p >= line.size())
            break;
    }
    std::vector<std::u16string> names;
    size_t p = 0;
    for (size_t i = 0; i < count; i++) {
        p = skip_separators(line.find(prefix, p) + prefix.size());
        std::u16string name;
        while (!ends_name(line, p)) {
            size_t next = p;
            char32_t cp = decode_one(line, next);
            if (name.size() + (cp >= 0x10000 ? 2 : 1) > 255)
                break;
            if (cp >= 0x10000) {
                name += (char16_t)(0xd800 + ((cp - 0x10000) >> 10));
                name += (char16_t)(0xdc00 + ((cp - 0x10000) & 0x3ff));
            } else {
                name += cp == '/' ? u'\\' : (char16_t)cp;
            }
            p = next;
        }
        names.push_back(name);
    }
    return names;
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
    const std::vector<std::u16string> names = reference_names(line);
    for (size_t i = 0; i < names.size() && !scripted.empty(); i++) {
        const Scripted& s = scripted[i < scripted.size() ? i : scripted.size() - 1];
        const std::string name = host::efi::utf8(names[i]);
        if (!s.missing && !fw.files.count(name))
            fw.files[name] = s.spec;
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
    // Every name asked for, found or not, unit by unit as the reference reads it.
    FUZZ_CHECK(fw.open_names.size() <= names.size(), "more names asked for than the line holds");
    for (size_t i = 0; i < fw.open_names.size() && i < names.size(); i++)
        FUZZ_CHECK(fw.open_names[i] == names[i], "name " + std::to_string(i) + " asked for as \"" +
                                                     host::efi::utf8(fw.open_names[i]) + "\" (" +
                                                     std::to_string(fw.open_names[i].size()) +
                                                     " units), the reference reads \"" + host::efi::utf8(names[i]) +
                                                     "\" (" + std::to_string(names[i].size()) + " units)");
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
