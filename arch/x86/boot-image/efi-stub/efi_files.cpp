// "efi=" options and the files that "initrd=" names: opened on the volume the
// image came from, read back to back into one block placed high.
#include "efi_stub.h"
#include "routines.h"

uint64_t efi_file_chunk_size = 0x100000; // C linkage from efi_stub.h

namespace {

const char MSG_FILE_LIST[] = "EFI stub: ERROR: Failed to alloc mem for file handle list\n";
const char MSG_HIGHMEM[] = "EFI stub: ERROR: Failed to alloc highmem for files\n";
const char MSG_READ[] = "EFI stub: ERROR: Failed to read file\n";
const char MSG_FS_PROTO[] = "Failed to handle fs_proto\n";
const char MSG_VOLUME[] = "Failed to open volume\n";
const char MSG_OPEN[] = "Failed to open file: ";
const char MSG_INFO_SIZE[] = "Failed to get file info size\n";
const char MSG_INFO_ALLOC[] = "Failed to alloc mem for file info\n";
const char MSG_INFO[] = "Failed to get initrd info\n";

struct efi_file_record {
    efi_file_protocol* handle;
    uint64_t size;
};
static_assert(sizeof(efi_file_record) == 16, "one record is 16 bytes");

constexpr size_t NAME_UNITS = 256; // 255 units of name and its zero unit
constexpr efi_char16_t REPLACEMENT = 0xfffd;

bool ends_name(char c)
{
    return c == 0 || c == ' ' || c == '\n';
}

const char* skip_separators(const char* p)
{
    while (*p == '/' || *p == '\\')
        p++;
    return p;
}

bool continuation(uint8_t b)
{
    return (b & 0xc0) == 0x80;
}

// Decodes one UTF-8 character at p into a code point and returns the bytes
// it took. A byte that does not start a well-formed character (a stray
// continuation, an overlong form, a surrogate, a sequence cut short by the
// end of the name) stands for U+FFFD and takes one byte. Never reads past a
// zero byte: zero is not a continuation byte.
size_t utf8_decode(const char* p, uint32_t* code_point)
{
    const uint8_t* s = (const uint8_t*)p;
    uint8_t b0 = s[0];
    *code_point = REPLACEMENT;
    if (b0 < 0x80) {
        *code_point = b0;
        return 1;
    }
    size_t length;
    uint32_t cp;
    uint8_t low = 0x80, high = 0xbf; // allowed range of the second byte
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
        cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        cp = b0 & 0x0f;
        if (b0 == 0xe0)
            low = 0xa0; // no overlong forms
        if (b0 == 0xed)
            high = 0x9f; // no surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xf0)
            low = 0x90;
        if (b0 == 0xf4)
            high = 0x8f; // nothing above U+10FFFF
    } else {
        return 1;
    }
    if (s[1] < low || s[1] > high)
        return 1;
    cp = (cp << 6) | (s[1] & 0x3f);
    for (size_t i = 2; i < length; i++) {
        if (!continuation(s[i]))
            return 1;
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    *code_point = cp;
    return length;
}

// Copies the name at p into name as UTF-16 (a slash becomes a backslash), at
// most 255 units, then a zero unit; returns the first byte not copied.
const char* copy_name(const char* p, efi_char16_t* name)
{
    size_t n = 0;
    while (!ends_name(*p)) {
        uint32_t cp;
        size_t length = utf8_decode(p, &cp);
        size_t units = cp >= 0x10000 ? 2 : 1;
        if (n + units > NAME_UNITS - 1)
            break;
        if (cp == '/')
            cp = '\\';
        if (units == 2) {
            name[n++] = (efi_char16_t)(0xd800 + ((cp - 0x10000) >> 10));
            name[n++] = (efi_char16_t)(0xdc00 + ((cp - 0x10000) & 0x3ff));
        } else {
            name[n++] = (efi_char16_t)cp;
        }
        p += length;
    }
    name[n] = 0;
    return p;
}

uint64_t count_names(const char* cmdline, const char* prefix, size_t prefix_length)
{
    uint64_t count = 0;
    const char* p = cmdline;
    for (;;) {
        const char* found = str_find(p, prefix);
        if (!found)
            break;
        p = skip_separators(found + prefix_length);
        while (!ends_name(*p))
            p++;
        count++;
        if (*p == 0)
            break;
    }
    return count;
}

void close_files(efi_file_record* files, uint64_t from, uint64_t to)
{
    for (uint64_t i = from; i < to; i++)
        efi_file_close(files[i].handle);
}

void free_pool(void* buffer)
{
    efi_call(efi_context_get()->free_pool, buffer);
}

} // namespace

efi_status_t efi_parse_stub_options(const char* cmdline)
{
    const char* p = str_find(cmdline, "efi=");
    if (!p)
        return EFI_SUCCESS;
    // Everything after the first "efi=" is one list; only commas separate it.
    for (p += 4; *p;) {
        if (str_compare_n(p, "nochunk", 7) == 0) {
            p += 7;
            efi_file_chunk_size = EFI_ALL_ONES;
        }
        while (*p && *p != ',')
            p++;
        if (*p == ',')
            p++;
    }
    return EFI_SUCCESS;
}

efi_status_t efi_file_read_chunk(efi_file_protocol* file, uint64_t* size, uint64_t address)
{
    return efi_call(file->read, file, size, (void*)(uintptr_t)address);
}

efi_status_t efi_file_close(efi_file_protocol* file)
{
    return efi_call(file->close, file);
}

efi_status_t efi_open_boot_volume(struct efi_system_table* system_table, efi_loaded_image_protocol* image,
                                  efi_file_protocol** root)
{
    efi_simple_file_system_protocol* fs = nullptr;
    efi_status_t status = efi_call(efi_context_get()->handle_protocol, image->device_handle,
                                   &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void**)&fs);
    if (status != EFI_SUCCESS) {
        efi_print(system_table, MSG_FS_PROTO);
        return status;
    }
    status = efi_call(fs->open_volume, fs, root);
    if (status != EFI_SUCCESS) {
        efi_print(system_table, MSG_VOLUME);
        return status;
    }
    return EFI_SUCCESS;
}

efi_status_t efi_open_file_sized(struct efi_system_table* system_table, efi_file_protocol* root,
                                 const efi_char16_t* name, efi_file_protocol** file, uint64_t* size)
{
    struct efi_call_context* ctx = efi_context_get();
    efi_file_protocol* f = nullptr;
    efi_status_t status = efi_call(root->open, root, &f, name, EFI_FILE_MODE_READ, (uint64_t)0);
    if (status != EFI_SUCCESS) {
        efi_print(system_table, MSG_OPEN);
        efi_print_utf16(system_table, name);
        efi_print(system_table, "\n");
        return status;
    }
    *file = f;

    uint64_t info_size = 0;
    status = efi_call(f->get_info, f, &EFI_FILE_INFO_ID, &info_size, (void*)nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) {
        efi_print(system_table, MSG_INFO_SIZE);
        // A size query that succeeds gives no size: that is no success here.
        if (status == EFI_SUCCESS)
            status = EFI_DEVICE_ERROR;
    } else {
        for (int tries = 1;; tries++) {
            // Room for the record's fixed part at least, whatever the size
            // the firmware reported: FileSize is read from it.
            if (info_size < sizeof(efi_file_info))
                info_size = sizeof(efi_file_info);
            void* info = nullptr;
            status = efi_call(ctx->allocate_pool, EfiLoaderData, info_size, &info);
            if (status != EFI_SUCCESS) {
                efi_print(system_table, MSG_INFO_ALLOC);
                break;
            }
            status = efi_call(f->get_info, f, &EFI_FILE_INFO_ID, &info_size, info);
            if (status == EFI_BUFFER_TOO_SMALL && tries < EFI_SETTLE_TRIES) {
                free_pool(info);
                continue;
            }
            if (status == EFI_SUCCESS)
                *size = ((efi_file_info*)info)->file_size;
            free_pool(info);
            if (status != EFI_SUCCESS)
                efi_print(system_table, MSG_INFO);
            break;
        }
    }
    if (status != EFI_SUCCESS) {
        // Nothing stays open after a failure.
        efi_file_close(f);
        *file = nullptr;
    }
    return status;
}

efi_status_t efi_load_cmdline_files(struct efi_system_table* system_table, efi_loaded_image_protocol* image,
                                    const char* cmdline, const char* prefix, uint64_t ceiling,
                                    uint64_t* load_address, uint64_t* load_size)
{
    if (!load_address || !load_size)
        return EFI_INVALID_PARAMETER;
    *load_address = 0;
    *load_size = 0;
    if (!cmdline || !*cmdline)
        return EFI_SUCCESS;

    size_t prefix_length = str_length(prefix);
    uint64_t count = count_names(cmdline, prefix, prefix_length);
    if (count == 0)
        return EFI_SUCCESS;

    efi_file_record* files = nullptr;
    efi_status_t status = efi_call(efi_context_get()->allocate_pool, EfiLoaderData,
                                   count * sizeof(efi_file_record), (void**)&files);
    if (status != EFI_SUCCESS) {
        efi_print(system_table, MSG_FILE_LIST);
        return status;
    }

    efi_file_protocol* root = nullptr;
    efi_char16_t name[NAME_UNITS];
    uint64_t total = 0;
    uint64_t opened = 0;
    const char* p = cmdline;
    while (opened < count) {
        const char* found = str_find(p, prefix);
        if (!found)
            break;
        p = copy_name(skip_separators(found + prefix_length), name);
        if (!root) {
            status = efi_open_boot_volume(system_table, image, &root);
            if (status != EFI_SUCCESS) {
                free_pool(files);
                return status;
            }
        }
        efi_file_record* f = &files[opened];
        status = efi_open_file_sized(system_table, root, name, &f->handle, &f->size);
        if (status != EFI_SUCCESS) {
            close_files(files, 0, opened);
            efi_file_close(root);
            free_pool(files);
            return status;
        }
        opened++;
        // A sum past 2^64 saturates; no block of that size can be placed.
        total = f->size > EFI_ALL_ONES - total ? EFI_ALL_ONES : total + f->size;
    }
    if (root)
        efi_file_close(root);
    count = opened;

    if (total == 0) {
        close_files(files, 0, count);
        free_pool(files);
        return EFI_SUCCESS;
    }

    uint64_t block = 0;
    status = efi_alloc_high(system_table, total, EFI_PAGE_SIZE, &block, ceiling);
    if (status != EFI_SUCCESS) {
        efi_print(system_table, MSG_HIGHMEM);
        close_files(files, 0, count);
        free_pool(files);
        return status;
    }

    uint64_t position = block;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t remaining = files[i].size;
        while (remaining) {
            uint64_t request = efi_file_chunk_size < remaining ? efi_file_chunk_size : remaining;
            uint64_t got = request;
            status = efi_file_read_chunk(files[i].handle, &got, position);
            // More than asked would overrun the block; nothing before the
            // end would never finish.
            if (status == EFI_SUCCESS && got > request)
                status = EFI_DEVICE_ERROR;
            else if (status == EFI_SUCCESS && got == 0)
                status = EFI_END_OF_FILE;
            if (status != EFI_SUCCESS) {
                efi_print(system_table, MSG_READ);
                efi_release_pages(system_table, total, block);
                close_files(files, i, count);
                free_pool(files);
                return status;
            }
            position += got;
            remaining -= got;
        }
        efi_file_close(files[i].handle);
    }
    free_pool(files);
    *load_address = block;
    *load_size = total;
    return EFI_SUCCESS;
}
