// The portable tool's _dl_find_object: the static unwinder (libgcc_eh) looks
// up each frame's exception tables with it, but the C library has it only
// from version 2.35 on. This one finds them the older way, through
// dl_iterate_phdr, so that the tool loads with an older C library. It is
// hidden: the C library's own stays the one every shared library sees.
//
// It fills in what the unwinder reads on x86_64 and aarch64, the two
// architectures the tool is built for: the mapping and its exception frame
// header. Neither has a data base for exception tables (dlfo_eh_dbase, which
// only i386 and nios2 carry) nor ARM's table count (dlfo_eh_count, 32-bit
// ARM); building for one that has either stops here, rather than leave a field
// the unwinder would read unset.

#include <cstdint>
#include <dlfcn.h>
#include <link.h>

#if DLFO_STRUCT_HAS_EH_DBASE || DLFO_STRUCT_HAS_EH_COUNT
#error "_dl_find_object: this architecture's exception tables need dlfo_eh_dbase or dlfo_eh_count"
#endif

namespace {

struct Search {
    std::uintptr_t address;
    dl_find_object* result;
    bool found;
};

int inspect(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    std::uintptr_t start = UINTPTR_MAX, end = 0;
    bool contains = false;
    const void* ehFrame = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const std::uintptr_t at = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD) {
            if (at < start) start = at;
            if (at + segment.p_memsz > end) end = at + segment.p_memsz;
            if (search->address >= at && search->address < at + segment.p_memsz) contains = true;
        } else if (segment.p_type == DLFO_EH_SEGMENT_TYPE) {
            ehFrame = reinterpret_cast<const void*>(at);
        }
    }
    if (!contains) return 0;
    dl_find_object* result = search->result;
    result->dlfo_flags = 0;
    result->dlfo_map_start = reinterpret_cast<void*>(start);
    result->dlfo_map_end = reinterpret_cast<void*>(end);
    result->dlfo_link_map = nullptr;
    result->dlfo_eh_frame = const_cast<void*>(ehFrame);
    search->found = true;
    return 1;
}

} // namespace

extern "C" __attribute__((visibility("hidden"))) int _dl_find_object(void* address, dl_find_object* result) noexcept {
    Search search{reinterpret_cast<std::uintptr_t>(address), result, false};
    dl_iterate_phdr(inspect, &search);
    return search.found ? 0 : -1;
}
