#include "output_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "messages.h"

namespace {

// A missing output is created only where nothing stands, so a link planted
// after the look is not followed, and a file that appeared meanwhile is not
// taken over.
Error createOutput(int dirFd, const std::string& name, const std::string& path, UniqueFd& out,
                   FileIdentity& opened) {
  UniqueFd fd(
      ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    if (errno == EEXIST) return fileError("open", path, kChangedWhileOpened);
    return systemError("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return systemError("open", path, errno);
  opened = {st.st_dev, st.st_ino};
  out = std::move(fd);
  return {};
}

}  // namespace

Error openOutput(int dirFd, const std::string& name, const std::string& path,
                 const FileIdentity& input, UniqueFd& out, FileIdentity& opened) {
  // The entry is judged before it is opened for data: opening a FIFO could
  // block, opening a device could act on it, and a symbolic link would send
  // the data (and the truncation) wherever it points.
  struct stat seen;
  if (::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return createOutput(dirFd, name, path, out, opened);
    return systemError("open", path, errno);
  }
  if (S_ISLNK(seen.st_mode)) return fileError("open", path, kSymbolicLink);
  if (S_ISDIR(seen.st_mode)) return systemError("open", path, EISDIR);
  if (!S_ISREG(seen.st_mode)) return fileError("open", path, kNotRegularFile);
  // Another name of the input would be emptied while it is being read.
  if (seen.st_dev == input.device && seen.st_ino == input.inode) {
    return fileError("open", path, kInputItself);
  }
  // A file with other names is not only this output: it may be a file
  // outside the directory, a later input, or a copy in a backup tree made
  // of hard links, and emptying it would change all of them.
  if (seen.st_nlink > 1) return fileError("open", path, kOtherHardLinks);

  // A plain open, so that a lease on the file is waited out; for reading
  // and writing, so that a FIFO swapped in since the look does not make it
  // wait. What the entry has become since then shows here: gone (ENOENT), a
  // symbolic link (ELOOP), a directory (EISDIR), a socket (ENXIO).
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == ENXIO) {
      return fileError("open", path, kChangedWhileOpened);
    }
    return systemError("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return systemError("open", path, errno);
  // Device and inode alone do not tell: a file system may give the inode
  // number of a file deleted since the look to whatever is made next under
  // its name, a FIFO say, whose lines would be lost. No link left means the
  // name was given to another file while the open waited (for a lease,
  // say): what would be written here would be lost too.
  if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino ||
      st.st_nlink == 0) {
    return fileError("open", path, kChangedWhileOpened);
  }
  if (st.st_nlink > 1) return fileError("open", path, kOtherHardLinks);
  // An empty file is left as it is: truncating it changes nothing in it,
  // but on ext4 it marks the file as replaced by truncation, and closing it
  // then starts writing all its data back to disk on the spot, which made a
  // run take twice as long as a copy of its input.
  if (st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) return systemError("open", path, errno);
  opened = {st.st_dev, st.st_ino};
  out = std::move(fd);
  return {};
}

Error checkOutput(int dirFd, const char* name, std::string_view path, const FileIdentity& opened) {
  // Lines written to a file that someone removed, moved away or replaced
  // (by a FIFO, a directory, a link or a file of their own) after its open
  // are not where the output's name leads: the run would report success
  // over them. Device and inode tell the file apart from any other while
  // the run holds it open, since its inode number cannot be given to
  // another file meanwhile; so a match is the file itself, and its link
  // count, read here, is the open file's.
  struct stat now;
  if (::fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return fileError("write", path, kChangedWhileWritten);
    return systemError("write", path, errno);
  }
  if (now.st_dev != opened.device || now.st_ino != opened.inode || now.st_nlink == 0) {
    return fileError("write", path, kChangedWhileWritten);
  }
  return {};
}
