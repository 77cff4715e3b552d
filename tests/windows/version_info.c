/* version_info.c -- reads a module's version resource as Windows hands it to Explorer and to
 * hosts (GetFileVersionInfoA, VerQueryValueA) and checks it against the build: the fixed version
 * numbers and ProductVersion are VERSION, and FileDescription and Comments name CONVENTION
 * (__cdecl or __stdcall) and not the other one.
 *   version_info MODULE VERSION CONVENTION
 * Prints what it read. Exit status 0 when all of it is as wanted, 1 when not, 2 for a usage
 * error or a module without a version resource. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* The string value NAME of the US English, Unicode block, or NULL. */
static const char* StringValue(void* info, const char* name) {
    char path[128];
    char* value = NULL;
    UINT length = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    if (!VerQueryValueA(info, path, (void**)&value, &length) || length == 0) {
        return NULL;
    }
    return value;
}

static int Names(const char* text, const char* convention) {
    const char* other = strcmp(convention, "__cdecl") == 0 ? "__stdcall" : "__cdecl";
    return text != NULL && strstr(text, convention) != NULL && strstr(text, other) == NULL;
}

int main(int argc, char* argv[]) {
    if (argc != 4) {
        fprintf(stderr, "usage: version_info MODULE VERSION __cdecl|__stdcall\n");
        return 2;
    }
    const char* module = argv[1];
    const char* version = argv[2];
    const char* convention = argv[3];
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(module, &ignored);
    void* info = size > 0 ? malloc(size) : NULL;
    if (info == NULL || !GetFileVersionInfoA(module, 0, size, info)) {
        fprintf(stderr, "version_info: %s has no version resource (error %lu)\n", module,
                GetLastError());
        free(info);
        return 2;
    }
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT fixedLength = 0;
    unsigned major = 0, minor = 0, patch = 0;
    int ok = sscanf(version, "%u.%u.%u", &major, &minor, &patch) == 3 &&
             VerQueryValueA(info, "\\", (void**)&fixed, &fixedLength) &&
             fixedLength >= sizeof *fixed && fixed->dwSignature == VS_FFI_SIGNATURE;
    if (ok) {
        printf("file version %lu.%lu.%lu.%lu, product version %lu.%lu.%lu.%lu, type %lu\n",
               fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
               fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF,
               fixed->dwProductVersionMS >> 16, fixed->dwProductVersionMS & 0xFFFF,
               fixed->dwProductVersionLS >> 16, fixed->dwProductVersionLS & 0xFFFF,
               fixed->dwFileType);
        const DWORD wantMS = (DWORD)major << 16 | minor;
        const DWORD wantLS = (DWORD)patch << 16;
        ok = fixed->dwFileVersionMS == wantMS && fixed->dwFileVersionLS == wantLS &&
             fixed->dwProductVersionMS == wantMS && fixed->dwProductVersionLS == wantLS &&
             fixed->dwFileType == VFT_DLL;
    }
    const char* names[] = {"ProductName",     "ProductVersion", "FileVersion",
                           "FileDescription", "Comments",       "OriginalFilename"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        const char* value = StringValue(info, names[i]);
        printf("%s: %s\n", names[i], value != NULL ? value : "(none)");
    }
    const char* productVersion = StringValue(info, "ProductVersion");
    const char* originalName = StringValue(info, "OriginalFilename");
    ok = ok && productVersion != NULL && strcmp(productVersion, version) == 0 &&
         originalName != NULL && strcmp(originalName, "CVDomainKeys.dll") == 0 &&
         Names(StringValue(info, "FileDescription"), convention) &&
         Names(StringValue(info, "Comments"), convention);
    free(info);
    if (!ok) {
        printf("FAIL: the version resource does not say version %s and %s\n", version, convention);
    }
    return ok ? 0 : 1;
}
