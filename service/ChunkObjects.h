#pragma once
// Where chunk bytes live: one immutable object per storage key (a storage
// key is never given to other bytes), named by the chunk's MD5 and its
// storage key. The chunk rows that say which objects exist are the chunk
// store's; this side only keeps bytes.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "service/HeldBytes.h"

class IChunkObjects {
 public:
  enum class Stored { kOk, kWrongContent, kDiskError, kDiskFull };

  virtual ~IChunkObjects() = default;

  // Makes the place ready (folder, bucket) and clears what a crash left.
  virtual bool Prepare(std::string& error) = 0;
  // Stores `bytes` when their MD5 is `md5` (32 lower-case hex digits); bytes
  // that prove wrong are never kept. Storing the same key again with the
  // same bytes is harmless.
  virtual Stored Store(const std::string& md5, const std::string& storageKey, std::span<const unsigned char> bytes,
                       std::string& error) = 0;
  // The stored bytes, or null when they cannot be read.
  virtual std::shared_ptr<const IHeldBytes> Read(const std::string& md5, const std::string& storageKey) = 0;
  // Deletes the object; true when it is gone (also when it never existed).
  virtual bool Remove(const std::string& md5, const std::string& storageKey) = 0;
  // The storage keys of every object held. False with `error` when the
  // place cannot be listed.
  virtual bool ListKeys(std::vector<std::string>& storageKeys, std::string& error) = 0;
  // Whether the place answers now (for the health check); `error` says why not.
  virtual bool Healthy(std::string& error) = 0;
  // True when other processes share the place: removals then wait in the
  // database's queue instead of following the commit at once.
  virtual bool Shared() const = 0;
};

// The embedded form: one file per storage key in `folder`.
std::unique_ptr<IChunkObjects> MakeFolderObjects(std::string folder);
