// lld_host.c as an MSVC-style x86 object (clang for i686-pc-windows-msvc), which lists its
// exception handlers (SafeSEH) as MSVC's own objects do: it links against libMorvel.lib as it is,
// with no /safeseh:no. Declared first with C linkage, host_entry keeps its plain name.
extern "C" int host_entry(void);
#include "lld_host.c"
