// host_files.h -- files cvdk reads, converts and replaces for the module, without losing a byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvdk {

// A path cut at its last '/' (on Windows also at a backslash): directory ("." for a bare name,
// "/" for a file in the root) and name.
struct PathParts {
    std::string directory;
    std::string name;
};
PathParts SplitPath(const std::string& path);

// Reads the whole file into contents. False on failure, with errno set.
bool ReadWholeFile(const std::string& path, std::string& contents);

// text with every bare LF turned into CR LF; a lone CR stays as it is.
std::string ConvertBareLineFeeds(std::string_view text);

// Creates a new file "DIRECTORY/.cvdk-XXXXXX" (mode 0600; on Windows with the folder's inherited
// ACL) holding contents, flushed to disk.
// Returns its path, or nullopt with errno set; nothing is left behind on failure.
std::optional<std::string> WriteTemporaryFile(const std::string& directory,
                                              std::string_view contents);

// Creates path, which must not exist yet (O_EXCL), with mode (ignored on Windows, where the file
// gets its folder's inherited ACL), writes contents and flushes them to disk. False with errno
// set on failure; a file this call created is removed again.
bool WriteNewFile(const std::string& path, std::string_view contents, unsigned mode);

// The absolute path of an existing file, symbolic links resolved (on Windows: made absolute);
// nullopt with errno set.
std::optional<std::string> ResolvePath(const std::string& path);

// Whether anything, a dangling link included, stands under path.
bool PathExists(const std::string& path);

// Whether this process may open the file at path for reading.
bool IsReadable(const std::string& path);

// Whether path names a folder (a link to one included).
bool IsDirectory(const std::string& path);

// Whether this process may create files in directory. False with errno set when it may not.
bool CanCreateFilesIn(const std::string& directory);

// Makes the relative file names in the module's settings absolute (CVDK_DNS=zone:PATH and
// CVDK_REGISTRY_FILE): the module opens them when a request needs them, and cvdk may by then have
// changed into the message's folder or a scratch folder. Nothing to do on Windows, where the
// settings live in the registry.
void AnchorSettingPaths();

// Reads standard input to its end, byte for byte. False with errno set on a read error.
bool ReadStandardInput(std::string& contents);

// A new folder of this process's own (mode 0700) in the system's temporary folder: TMPDIR, else
// /tmp; on Windows GetTempPathA. The files put in it and the folder are removed when it goes.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    // The folder's path; empty when it could not be made (errno set).
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Puts the file at from in the place of the one at to in one step (rename; MoveFileExA on
// Windows, where a rename onto an existing file fails). False with errno set on failure.
bool MoveOver(const std::string& from, const std::string& to);

// Changes into a directory for as long as it lives and then back. The module forms its temporary
// path by putting "_" in front of the message's file name, which works out for a bare name used
// from inside the message's own directory.
class DirectoryChange {
public:
    explicit DirectoryChange(const std::string& directory);
    ~DirectoryChange();
    DirectoryChange(const DirectoryChange&) = delete;
    DirectoryChange& operator=(const DirectoryChange&) = delete;
    // False when the directory could not be entered (errno set); the working directory is as it
    // was.
    bool entered() const { return entered_; }

private:
#ifdef _WIN32
    std::string saved_;
#else
    int saved_;
#endif
    bool entered_ = false;
};

// fsync of a file or a directory by path. False with errno set on failure. On Windows a file's
// buffers are flushed; a folder has none to flush (MoveOver writes through).
bool SyncPath(const std::string& path);

}  // namespace cvdk
