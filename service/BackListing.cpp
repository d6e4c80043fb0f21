// download_all_file, download_specific_file, file_list.
#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/Util.h"
#include "service/BackHandlers.h"

namespace {

void SetFolderAttributes(pugi::xml_node node, const ListedEntry& entry) {
  if (entry.dir > 1) {
    SetAttribute(node, "shared", "yes");
    SetAttribute(node, "folder_id", static_cast<long long>(entry.dir));
    SetAttribute(node, "owner_name", entry.owner);
  } else {
    SetAttribute(node, "shared", "no");
  }
}

void SetChunk(pugi::xml_node node, const ChunkRef& chunk) {
  SetAttribute(node, "MD5", chunk.key);
  SetAttribute(node, "storage_key", chunk.storageKey);
  SetAttribute(node, "chunk_size", static_cast<long long>(chunk.size));
}

// download_all_file: size, count and every chunk as child elements.
void AppendFullEntry(pugi::xml_node files, const ListedEntry& entry) {
  pugi::xml_node node = files.append_child("file");
  SetAttribute(node, "file_name", entry.serverPath);
  SetAttribute(node, "modify_time", static_cast<long long>(entry.mtime));
  SetAttribute(node, "dir", entry.dir ? "yes" : "no");
  if (entry.dir) return SetFolderAttributes(node, entry);
  node.append_child("file_size").text().set(static_cast<long long>(entry.size));
  node.append_child("chunk_num").text().set(static_cast<long long>(entry.chunks.size()));
  for (const ChunkRef& chunk : entry.chunks) SetChunk(node.append_child("chunk"), chunk);
}

// file_list: the chunk keys as one comma-joined list.
void AppendListEntry(pugi::xml_node container, const ListedEntry& entry) {
  pugi::xml_node node = container.append_child("file");
  SetAttribute(node, "file_name", entry.serverPath);
  SetAttribute(node, "modify_time", static_cast<long long>(entry.mtime));
  SetAttribute(node, "dir_flag", entry.dir ? "yes" : "no");
  if (entry.dir) return SetFolderAttributes(node, entry);
  SetAttribute(node, "file_size", static_cast<long long>(entry.size));
  std::string keys;
  for (const ChunkRef& chunk : entry.chunks) keys += (keys.empty() ? "" : ",") + chunk.key;
  pugi::xml_node list = node.append_child("chunk_list");
  SetAttribute(list, "chunk_num", static_cast<long long>(entry.chunks.size()));
  list.text().set(keys.c_str());
}

// The file elements as UTF-8 text, zlib-compressed as they are made (a
// listing of 100 000 entries is 19 MB of text, never held whole), then in
// Base64 as the body's text, with the uncompressed length in "compress".
class CCompressedListing {
 public:
  CCompressedListing() {
    // The fastest level: the text is highly repetitive, and a listing is
    // made for every pass of every client.
    if (deflateInit(&stream_, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("listing compression failed");
    holder_ = scratch_.append_child("holder");
  }
  ~CCompressedListing() { deflateEnd(&stream_); }
  CCompressedListing(const CCompressedListing&) = delete;
  CCompressedListing& operator=(const CCompressedListing&) = delete;

  void Add(const ListedEntry& entry) {
    AppendListEntry(holder_, entry);
    pugi::xml_node file = holder_.first_child();
    StringWriter writer(text_);
    file.print(writer, "", pugi::format_raw);
    holder_.remove_child(file);
    if (text_.size() >= kPieceBytes) Deflate(Z_NO_FLUSH);
  }

  void Finish(pugi::xml_node body) {
    Deflate(Z_FINISH);
    std::string base64;
    CUtil::Base64Encode(packed_.data(), packed_.size(), base64);
    SetAttribute(body, "compress", static_cast<long long>(plainLength_));
    body.text().set(base64.c_str());
  }

 private:
  static constexpr std::size_t kPieceBytes = 256 * 1024;

  class StringWriter : public pugi::xml_writer {
   public:
    explicit StringWriter(std::string& out) : out_(out) {}
    void write(const void* data, size_t size) override { out_.append(static_cast<const char*>(data), size); }

   private:
    std::string& out_;
  };

  void Deflate(int flush) {
    plainLength_ += text_.size();
    stream_.next_in = reinterpret_cast<Bytef*>(text_.data());
    stream_.avail_in = static_cast<uInt>(text_.size());
    int status = Z_OK;
    do {
      const std::size_t used = packed_.size();
      packed_.resize(used + kPieceBytes);
      stream_.next_out = reinterpret_cast<Bytef*>(packed_.data() + used);
      stream_.avail_out = static_cast<uInt>(kPieceBytes);
      status = deflate(&stream_, flush);
      packed_.resize(used + kPieceBytes - stream_.avail_out);
      if (status == Z_STREAM_ERROR) throw std::runtime_error("listing compression failed");
    } while (stream_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    text_.clear();
  }

  z_stream stream_{};
  pugi::xml_document scratch_;
  pugi::xml_node holder_;
  std::string text_;    // made, not yet compressed
  std::string packed_;  // compressed so far
  uint64_t plainLength_ = 0;
};

void DownloadAll(ServiceParts& parts, const Caller& caller, const SoapCall&, CSoapReply& reply) {
  const Viewer viewer = parts.tree.LoadViewer(caller.user);
  pugi::xml_node files = reply.Body().append_child("files");
  parts.tree.List(viewer, Location{caller.user.id, "", 0, false, false}, {true, true},
                  [&](const ListedEntry& entry) { AppendFullEntry(files, entry); });
}

void DownloadSpecific(ServiceParts& parts, const Caller& caller, const SoapCall& call, CSoapReply& reply) {
  const Viewer viewer = parts.tree.LoadViewer(caller.user);
  Location location;
  if (!ResolvePath(parts, viewer, call, "file_name", location, reply)) return;
  EntryRecord entry;
  if (parts.tree.IsFolder(location)) return reply.Fail(5);
  if (!parts.tree.FindEntry(location.owner, location.path, entry)) return reply.Fail(7);
  const std::vector<ChunkRef> chunks = parts.tree.EntryChunks(entry.id);
  pugi::xml_node body = reply.Body();
  SetAttribute(body, "file_name", call.body.attribute("file_name").value());
  SetAttribute(body, "modify_time", static_cast<long long>(entry.mtime));
  SetAttribute(body, "file_size", static_cast<long long>(entry.size));
  SetAttribute(body, "chunk_num", static_cast<long long>(chunks.size()));
  for (const ChunkRef& chunk : chunks) SetChunk(body.append_child("chunk"), chunk);
}

// Up to the compression threshold the entries are the body's elements; a
// longer listing is compressed as its entries are read.
void FileList(ServiceParts& parts, const Caller& caller, const SoapCall& call, CSoapReply& reply) {
  const Viewer viewer = parts.tree.LoadViewer(caller.user);
  Location location;
  if (!ResolvePath(parts, viewer, call, "folder_name", location, reply)) return;
  const std::size_t threshold = parts.options.compressThreshold;
  std::vector<ListedEntry> first;
  std::unique_ptr<CCompressedListing> compressed;
  const int reason = parts.tree.List(viewer, location, {}, [&](const ListedEntry& entry) {
    if (compressed) return compressed->Add(entry);
    first.push_back(entry);
    if (first.size() <= threshold) return;
    compressed = std::make_unique<CCompressedListing>();
    for (const ListedEntry& held : first) compressed->Add(held);
    std::vector<ListedEntry>().swap(first);
  });
  if (reason) return reply.Fail(reason);
  if (compressed) return compressed->Finish(reply.Body());
  for (const ListedEntry& entry : first) AppendListEntry(reply.Body(), entry);
}

}  // namespace

void AddListingOperations(ServiceParts& parts, std::vector<SoapOperation>& operations) {
  operations.push_back(BindOperation("download_all_file", true, true, parts, DownloadAll));
  operations.push_back(BindOperation("download_specific_file", true, true, parts, DownloadSpecific));
  operations.push_back(BindOperation("file_list", true, true, parts, FileList));
}
