// The read-only file system: the "romfs" folder that the build puts beside
// the program. As on the console, the device prefix is resolved inside the
// C library's file layer, so every library that opens "romfs:/..." with
// fopen gets the packaged file, whatever the working directory.
#include "platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const char kPrefix[] = "romfs:/";
std::string mountedRoot; // empty until romfsInit has mounted the folder

std::string ProgramFolder()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "";
    path[n] = '\0';
    char *slash = strrchr(path, '/');
    if (slash != nullptr)
        *slash = '\0';
    return path;
}

// True when the path names nothing above the file system's root.
bool StaysInside(const char *rest)
{
    for (const char *p = rest; *p != '\0';)
    {
        const char *end = strchr(p, '/');
        size_t len = end ? size_t(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return false;
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return true;
}

// Maps a path to the one to open: "romfs:/x" to the mounted folder's x.
// Returns false when a "romfs:/" path cannot be opened.
bool Resolve(const char *path, std::string &out)
{
    if (path == nullptr || strncmp(path, kPrefix, sizeof kPrefix - 1) != 0)
    {
        out = path ? path : "";
        return true;
    }
    const char *rest = path + sizeof kPrefix - 1;
    if (mountedRoot.empty() || !StaysInside(rest))
        return false;
    out = mountedRoot + "/" + rest;
    return true;
}

typedef FILE *(*OpenFn)(const char *, const char *);

FILE *OpenThrough(const char *name, const char *path, const char *mode)
{
    static OpenFn real[2];
    int which = strcmp(name, "fopen") == 0 ? 0 : 1;
    if (real[which] == nullptr)
        real[which] = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, name));
    if (path == nullptr)
        return real[which](path, mode);
    std::string resolved;
    if (!Resolve(path, resolved))
    {
        errno = ENOENT;
        return nullptr;
    }
    return real[which](resolved.c_str(), mode);
}
} // namespace

Result romfsInit(void)
{
    std::string root = ProgramFolder() + "/romfs";
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return 1;
    mountedRoot = root;
    return 0;
}

extern "C" FILE *fopen(const char *path, const char *mode)
{
    return OpenThrough("fopen", path, mode);
}

extern "C" FILE *fopen64(const char *path, const char *mode)
{
    return OpenThrough("fopen64", path, mode);
}
