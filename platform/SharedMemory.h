#pragma once
// A named block of memory shared with other processes of the same user
// (POSIX shared memory), the stand-in for a named file mapping.
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

class CSharedMemory {
 public:
  CSharedMemory() = default;
  ~CSharedMemory();  // unmaps; the named object stays for other processes
  CSharedMemory(const CSharedMemory&) = delete;
  CSharedMemory& operator=(const CSharedMemory&) = delete;

  // Creates or opens the object `name` ("/..."), owner-only (0600), grows it
  // to `size` bytes when smaller and maps it for reading and writing. An
  // existing object of another user is refused, since its owner could read
  // or forge what is written there.
  bool Create(const std::string& name, std::size_t size);
  // Create, holding the object for this object's lifetime: false, with
  // `inUse` set, while another holder (another process, or another object
  // here) has it.
  bool Claim(const std::string& name, std::size_t size, bool& inUse);
  // Maps an existing object for reading only; fails when it is smaller than
  // `size` bytes.
  bool OpenReadOnly(const std::string& name, std::size_t size);
  void Close();

  void* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Removes the name (mappings in use stay valid).
  static bool Unlink(const std::string& name);
  // The names ("/...") of this user's objects that begin with `prefix`.
  static std::vector<std::string> Names(const std::string& prefix);
  // Whether a holder (Claim) has the object now.
  static bool IsClaimed(const std::string& name);

 private:
  int OpenForWriting(const std::string& name, std::size_t size);
  bool Map(int fd, std::size_t size, bool writable);

  void* data_ = nullptr;
  std::size_t size_ = 0;
  int claim_ = -1;  // the descriptor whose lock holds a claimed object
};

}  // namespace platform
