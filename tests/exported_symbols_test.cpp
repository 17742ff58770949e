// The shared library's dynamic symbol table holds exactly the public functions and variables.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <elf.h>

namespace {

// The test compares this set with the library's in both directions, so an export added or dropped
// there must change here too. Names are matched as the table spells them, without demangling: a
// function that lost its C linkage would be reported twice, as missing and, mangled, as extra.
const std::set<std::string> kExported = {
    "create_context",     "query_info",        "free_context",
    "start_decode",       "stop_decode",       "fill_pixel_buffer_at_time",
    "seek_to_position",   "set_hd_file_log",   "set_filename",
    "start_time_measure", "stop_time_measure", "hd_file_log",
    "g_filename",
};

template <typename T> bool read_at(const std::vector<char> &file, size_t offset, T &out) {
    // Offsets come from the file's own headers. Subtracting only after the first check cannot
    // wrap, while offset + sizeof(T) could for a huge offset.
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return false;
    // Copied rather than cast, since the offset need not be aligned for T.
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

// Names of the symbols an ELF file of one class (Elf32_* or Elf64_* types) defines in its dynamic
// symbol table.
template <typename Ehdr, typename Shdr, typename Sym>
std::set<std::string> defined_dynamic_symbols(const std::vector<char> &file) {
    Ehdr header;
    std::set<std::string> names;
    if (!read_at(file, 0, header))
        return names;
    std::vector<Shdr> sections(header.e_shnum);
    // The step is the entry size the file states. A header past the end of the file yields an
    // empty set, which the test then reports as every name missing.
    for (size_t i = 0; i < sections.size(); ++i)
        if (!read_at(file, header.e_shoff + i * header.e_shentsize, sections[i]))
            return names;
    for (const Shdr &section : sections) {
        if (section.sh_type != SHT_DYNSYM || section.sh_link >= sections.size())
            continue;
        const Shdr &strings = sections[section.sh_link];
        // Entry 0 is the reserved null symbol, so the walk starts one entry in. With 24-byte
        // entries and a 72-byte section it reads at 24 and 48, then stops.
        for (size_t at = section.sh_entsize; at + sizeof(Sym) <= section.sh_size;
             at += section.sh_entsize) {
            // Undefined entries are the library's imports. Weak definitions pass the filter and
            // count as exported.
            Sym sym;
            // ELF32_ST_BIND and ELF64_ST_BIND are the same: the binding is the high nibble.
            if (!read_at(file, section.sh_offset + at, sym) || sym.st_shndx == SHN_UNDEF ||
                ELF64_ST_BIND(sym.st_info) == STB_LOCAL || sym.st_name >= strings.sh_size)
                continue;
            const char *name = file.data() + strings.sh_offset + sym.st_name;
            names.insert(std::string(name, strnlen(name, strings.sh_size - sym.st_name)));
        }
    }
    return names;
}

// The library is the platform's own class of ELF: 64-bit on x86-64 and arm64, 32-bit on armhf.
std::set<std::string> defined_dynamic_symbols(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    // A file that could not be opened leaves the vector empty and ends here, before its class byte
    // is read.
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        ADD_FAILURE() << path << " is no ELF file";
        return {};
    }
    const int expected_class = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (file[EI_CLASS] != expected_class) {
        ADD_FAILURE() << path << " is not of this platform's ELF class " << expected_class;
        return {};
    }
    return expected_class == ELFCLASS64
               ? defined_dynamic_symbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(file)
               : defined_dynamic_symbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(file);
}

TEST(ExportedSymbols, ExactlyThePublicNames) {
    const std::set<std::string> found = defined_dynamic_symbols(MORVEL_LIBRARY_PATH);
    for (const std::string &name : kExported)
        EXPECT_TRUE(found.count(name)) << "missing: " << name;
    for (const std::string &name : found)
        EXPECT_TRUE(kExported.count(name)) << "extra: " << name;
}

// The companion exports its C interface alone: none of the FFmpeg or C++ it is made of.
TEST(ExportedSymbols, TheDiagnosisLibraryExportsItsCInterfaceAlone) {
    const std::set<std::string> expected = {"morvel_diagnosis_reason",
                                            "morvel_diagnosis_start_time",
                                            "morvel_diagnosis_size_refused"};
    EXPECT_EQ(defined_dynamic_symbols(MORVEL_DIAGNOSIS_LIBRARY_PATH), expected);
}

} // namespace
