#include "rootChildEnvironment.h"

#include <cstring>

namespace {

// Names that are refused whole.
constexpr const char *kNames[] = {
    // The C library's, as its secure mode drops them.
    "GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES", "HOSTALIASES", "LOCALDOMAIN", "LOCPATH",
    "MALLOC_ARENA_MAX", "MALLOC_ARENA_TEST", "MALLOC_CHECK_", "MALLOC_MMAP_MAX_",
    "MALLOC_MMAP_THRESHOLD_", "MALLOC_PERTURB_", "MALLOC_TOP_PAD_", "MALLOC_TRACE",
    "MALLOC_TRIM_THRESHOLD_", "NIS_PATH", "NLSPATH", "RESOLV_HOST_CONF", "RES_OPTIONS", "TMPDIR",
    "TZDIR",
    // The program search of execvp and of shells: the request's PATH would choose which
    // programs a root program and its scripts run; the launcher's own stays.
    "PATH",
    // Shells and interpreters: files run at start-up, module and library paths, options.
    "BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "PS4", "IFS", "PERL5LIB", "PERLLIB", "PERL5OPT",
    "PERL5DB", "RUBYLIB", "RUBYOPT", "NODE_OPTIONS", "NODE_PATH", "JAVA_TOOL_OPTIONS",
    "_JAVA_OPTIONS", "LUA_INIT", "LUA_PATH", "LUA_CPATH", "TCLLIBPATH",
    // The home and configuration folders: a root program would read another account's start-up
    // files and configuration (Python's user site folder, the framework's ~/.velkor/config);
    // the launcher's own HOME stays.
    "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
    // Libraries' plug-in and configuration paths that load shared objects.
    "OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES", "GIO_EXTRA_MODULES", "GIO_MODULE_DIR",
    "GTK_MODULES", "GTK3_MODULES", "GTK_PATH", "GTK_EXE_PREFIX", "GDK_PIXBUF_MODULE_FILE",
    "GDK_PIXBUF_MODULEDIR", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "SASL_PATH",
    "KRB5_CONFIG", "LIBGL_DRIVERS_PATH", "VK_ICD_FILENAMES", "VK_LAYER_PATH"};

// Families refused by their beginning: the loader's (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, ...),
// Python's (PYTHONPATH, PYTHONSTARTUP, PYTHONHOME, ...), GStreamer's plug-in paths and exported
// shell functions.
constexpr const char *kPrefixes[] = {"LD_", "PYTHON", "GST_PLUGIN_", "BASH_FUNC_"};

} // namespace

bool UnsafeForRootChild(const std::string &entry)
{
   const std::string name = entry.substr(0, entry.find('='));
   for (const char *unsafe : kNames) {
      if (name == unsafe) {
         return true;
      }
   }
   for (const char *prefix : kPrefixes) {
      if (name.compare(0, strlen(prefix), prefix) == 0) {
         return true;
      }
   }
   return false;
}
