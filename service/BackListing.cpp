// download_all_file, download_specific_file, file_list.
#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <stdexcept>
#include <vector>

#include "foundation/Util.h"
#include "foundation/VectorState.h"
#include "service/BackHandlers.h"

namespace {

// A folder's attributes, shared or not, for either form of a listing.
template <typename SetText>
void ForFolderAttributes(const ListedEntry& entry, SetText set) {
  if (entry.dir > 1) {
    set("shared", "yes");
    set("folder_id", std::to_string(entry.dir));
    set("owner_name", entry.owner);
  } else {
    set("shared", "no");
  }
}

void SetFolderAttributes(pugi::xml_node node, const ListedEntry& entry) {
  ForFolderAttributes(entry, [&](const char* name, const std::string& value) { SetAttribute(node, name, value); });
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

bool NeedsEscape(char c) {
  return c == '&' || c == '<' || c == '>' || c == '"' || static_cast<unsigned char>(c) < 0x20;
}

// An attribute's value or an element's text, escaped as XML wants it; the
// runs between special bytes are copied whole.
void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!NeedsEscape(c)) continue;
    out.append(text.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
    }
  }
  out.append(text.data() + start, text.size() - start);
}

void AppendAttribute(std::string& out, const char* name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  AppendEscaped(out, value);
  out += '"';
}

void AppendAttribute(std::string& out, const char* name, long long value) {
  AppendAttribute(out, name, std::to_string(value));
}

// file_list: one <file> element, the chunk keys as one comma-joined list.
// Written as text straight away: a listing has a hundred thousand of them,
// and making each a document node only to print it cost more than the rest.
void AppendListEntry(std::string& out, const ListedEntry& entry) {
  out += "<file";
  AppendAttribute(out, "file_name", entry.serverPath);
  AppendAttribute(out, "modify_time", static_cast<long long>(entry.mtime));
  AppendAttribute(out, "dir_flag", entry.dir ? "yes" : "no");
  if (entry.dir) {
    ForFolderAttributes(entry, [&](const char* name, const std::string& value) { AppendAttribute(out, name, value); });
    out += "/>";
    return;
  }
  AppendAttribute(out, "file_size", static_cast<long long>(entry.size));
  out += "><chunk_list";
  AppendAttribute(out, "chunk_num", static_cast<long long>(entry.chunks.size()));
  out += '>';
  for (std::size_t i = 0; i < entry.chunks.size(); ++i) {
    if (i > 0) out += ',';
    AppendEscaped(out, entry.chunks[i].key);
  }
  out += "</chunk_list></file>";
}

// The file elements as UTF-8 text, zlib-compressed as they are made (a
// listing of 100 000 entries is 19 MB of text, never held whole), then in
// Base64 as the body's text, with the uncompressed length in "compress".
// ISA-L's level 1 makes the zlib stream: on such text it is far faster than
// zlib's fastest level and a little smaller, and a listing is made for every
// pass of every client.
class CCompressedListing {
 public:
  CCompressedListing() : levelBuffer_(ISAL_DEF_LVL1_DEFAULT) {
    isal_deflate_init(&stream_);
    stream_.gzip_flag = IGZIP_ZLIB;
    stream_.level = 1;
    stream_.level_buf = levelBuffer_.data();
    stream_.level_buf_size = static_cast<uint32_t>(levelBuffer_.size());
  }

  void Add(const ListedEntry& entry) {
    AppendListEntry(text_, entry);
    if (text_.size() >= kPieceBytes) Deflate(false);
  }

  void Finish(pugi::xml_node body) {
    Deflate(true);
    std::string base64;
    CUtil::Base64Encode(packed_.data(), packed_.size(), base64);
    SetAttribute(body, "compress", static_cast<long long>(plainLength_));
    body.text().set(base64.c_str());
  }

 private:
  static constexpr std::size_t kPieceBytes = 256 * 1024;

  void Deflate(bool last) {
    plainLength_ += text_.size();
    stream_.next_in = reinterpret_cast<uint8_t*>(text_.data());
    stream_.avail_in = static_cast<uint32_t>(text_.size());
    stream_.end_of_stream = last ? 1 : 0;
    stream_.flush = NO_FLUSH;
    do {
      const std::size_t used = packed_.size();
      packed_.resize(used + kPieceBytes);
      stream_.next_out = reinterpret_cast<uint8_t*>(packed_.data() + used);
      stream_.avail_out = static_cast<uint32_t>(kPieceBytes);
      const int status = isal_deflate(&stream_);
      ClearUpperVectorState();
      if (status != COMP_OK) throw std::runtime_error("listing compression failed");
      packed_.resize(used + kPieceBytes - stream_.avail_out);
    } while (stream_.avail_in > 0 || stream_.avail_out == 0 || (last && stream_.internal_state.state != ZSTATE_END));
    text_.clear();
  }

  isal_zstream stream_{};
  std::vector<uint8_t> levelBuffer_;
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
  std::string text;
  for (const ListedEntry& entry : first) AppendListEntry(text, entry);
  if (!text.empty() && !reply.Body().append_buffer(text.data(), text.size())) {
    throw std::runtime_error("listing text did not read back");
  }
}

}  // namespace

void AddListingOperations(ServiceParts& parts, std::vector<SoapOperation>& operations) {
  operations.push_back(BindOperation("download_all_file", true, true, parts, DownloadAll));
  operations.push_back(BindOperation("download_specific_file", true, true, parts, DownloadSpecific));
  operations.push_back(BindOperation("file_list", true, true, parts, FileList));
}
