/*
 * Answers the UEFI file protocols from a tree of nodes held in memory. Opening the volume or a
 * path finds a node and appends a record to the volume's open_files list; the pointer the caller
 * gets is the address of that record, and later calls cast it back to reach the volume, node,
 * position and mode. Handles on the same node share its content but keep separate positions. Tests
 * build the tree with add_file and add_directory and set faults on the nodes, which the calls
 * consult as they run.
 */
#include "test/fake-firmware/file-system.h"

#include <algorithm>
#include <cstring>

namespace {

using open_file = fake_file_system::open_file;

// The cast holds only because proto is the first member of open_file, which the constructor
// asserts. `self` must be a pointer that open_handle returned and that has not been closed.
open_file* file_of(efi_file_protocol* self) {
  return reinterpret_cast<open_file*>(self);
}

// Only ASCII capitals change: 'A' (0x41) becomes 'a' (0x61), while accented letters compare
// exactly. The sum is an int, hence the cast back.
char16_t fold(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 0x20) : c;
}

// Takes the first match in listing order, so an earlier entry hides a later one whose name differs
// only in ASCII case.
fake_fs_node* child_named(fake_fs_node* dir, std::u16string_view name) {
  for (auto& child : dir->children)
    if (fake_fs_name_equal(child.name, name))
      return &child;
  return nullptr;
}

// Empty parts are dropped, so leading, doubled and trailing backslashes have no effect here. The
// views point into the caller's text, which must outlive them.
std::vector<std::u16string_view> split_path(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  // `<=` lets the last round start at the very end. For "\EFI\BOOT" (9 characters) start goes 0,
  // 1, 5, 10: the first round finds an empty part, the next two give "EFI" and "BOOT", and 10 ends
  // the loop.
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos)
      end = path.size();
    if (end > start)
      parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Resolves `path` from `from` (a leading backslash means the root); null when a part is missing.
fake_fs_node* resolve(fake_file_system* fs, fake_fs_node* from, std::u16string_view path) {
  // An empty path yields `from` itself, since the loop below then has no parts to follow.
  fake_fs_node* node = !path.empty() && path[0] == u'\\' ? &fs->root : from;
  for (auto part : split_path(path)) {
    // Checked before "." and ".." are looked at, so nothing can follow a file's name, not even
    // "file\.".
    if (!node->directory)
      return nullptr;
    if (part == u".")
      continue;
    if (part == u"..") {
      // The root has no parent, so ".." there stays at the root instead of failing.
      if (node->parent)
        node = node->parent;
      continue;
    }
    node = child_named(node, part);
    if (!node)
      return nullptr;
  }
  return node;
}

// The name is counted with its terminating null: "ab" adds 3 units of 2 bytes, 6 bytes after the
// fixed fields.
size_t info_record_size(std::u16string_view name) {
  return offsetof(efi_file_info, FileName) + (name.size() + 1) * sizeof(char16_t);
}

// Fills a file information record, or reports the size it needs.
efi_status write_info(const fake_fs_node& node, std::u16string_view name, size_t* buffer_size, void* buffer) {
  // `name` is passed apart from the node because a directory lists itself as "." and its parent as
  // "..", not under their own names.
  size_t need = info_record_size(name);
  // A caller can ask for the size first with a zero size or a null buffer, then call again with
  // the size reported here.
  if (*buffer_size < need || !buffer) {
    *buffer_size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto info = static_cast<efi_file_info*>(buffer);
  // Clearing the whole record also supplies the name's terminating null, which the copy below
  // leaves out, and zeroes the fields not set here.
  std::memset(info, 0, need);
  info->Size = need;
  info->FileSize = node.directory ? 0 : node.reported_size.value_or(node.content.size());
  // Rounds up to whole 512-byte blocks: 513 gives 1024, 512 stays 512 and 0 stays 0. It starts
  // from FileSize, so an injected reported_size carries over.
  info->PhysicalSize = (info->FileSize + 511) / 512 * 512;
  info->Attribute =
      (node.directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE) | (node.read_only ? EFI_FILE_READ_ONLY : 0);
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(char16_t));
  *buffer_size = need;
  return EFI_SUCCESS;
}

efi_status EFIAPI fs_close(efi_file_protocol* self) {
  FAKE_PROTOCOL_CALL(fake_status);
  open_file* f = file_of(self);
  auto& files = f->fs->open_files;
  // Compares addresses, as a handle is identified by where its record lives. Erasing from a
  // std::list leaves the other records, and so the other handles, in place.
  auto it = std::find_if(files.begin(), files.end(), [f](const open_file& o) { return &o == f; });
  if (it == files.end())
    return EFI_INVALID_PARAMETER;  // closed twice, or not ours
  files.erase(it);
  return EFI_SUCCESS;
}

// Declared early because fs_open needs it, while its definition needs the address of fs_open and
// the other calls.
efi_file_protocol* open_handle(fake_file_system* fs, fake_fs_node* node, uint64_t mode);

// Creates the last part of `path` in its (existing) directory; null when that is missing.
fake_fs_node* create_node(fake_file_system* fs, fake_fs_node* from, std::u16string_view path, bool directory) {
  size_t slash = path.rfind(u'\\');
  // The backslash stays in the directory part, so "\new.txt" gives "\" and resolves to the root.
  // Without it the part would be empty, which means `from`.
  std::u16string_view dir_path = slash == std::u16string_view::npos ? std::u16string_view{} : path.substr(0, slash + 1);
  std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  fake_fs_node* dir = dir_path.empty() ? from : resolve(fs, from, dir_path);
  // An empty name comes from a path ending in a backslash. fs_open turns null into EFI_NOT_FOUND.
  if (!dir || !dir->directory || name.empty())
    return nullptr;
  dir->children.push_back({});
  fake_fs_node& node = dir->children.back();
  node.name = std::u16string(name);
  node.directory = directory;
  node.parent = dir;
  return &node;
}

// Checks run from the request to the volume to the node, and *new_handle is written only on
// success. With the create bit, a node that already exists is opened as it is and `attributes` is
// ignored.
efi_status EFIAPI fs_open(efi_file_protocol* self, efi_file_protocol** new_handle, const char16_t* file_name,
                          uint64_t open_mode, uint64_t attributes) {
  FAKE_PROTOCOL_CALL(fake_status);
  open_file* f = file_of(self);
  if (!new_handle || !file_name)
    return EFI_INVALID_PARAMETER;
  // Recorded before the remaining checks, so the list also holds names whose open is then refused.
  f->fs->opened.emplace_back(file_name);
  bool create = (open_mode & EFI_FILE_MODE_CREATE) != 0;
  bool write = (open_mode & EFI_FILE_MODE_WRITE) != 0;
  // Leaves three combinations of these bits: read, read with write, and read with write and
  // create.
  if ((open_mode & EFI_FILE_MODE_READ) == 0 || (create && !write))
    return EFI_INVALID_PARAMETER;
  if (write && !f->fs->writable)
    return EFI_WRITE_PROTECTED;
  // Relative to a file means relative to its directory.
  fake_fs_node* from = f->node->directory ? f->node : f->node->parent;
  fake_fs_node* node = resolve(f->fs, from, file_name);
  if (!node && create)
    node = create_node(f->fs, from, file_name, (attributes & EFI_FILE_DIRECTORY) != 0);
  if (!node)
    return EFI_NOT_FOUND;
  if (node->open_status != EFI_SUCCESS)
    return node->open_status;
  if (write && node->read_only)
    return EFI_ACCESS_DENIED;
  *new_handle = open_handle(f->fs, node, open_mode);
  return EFI_SUCCESS;
}

efi_status EFIAPI fs_delete(efi_file_protocol* self) {
  FAKE_PROTOCOL_CALL(fake_status);
  // The node stays in the tree; only the handle goes, so the warning returned below is accurate.
  fs_close(self);  // Delete closes the handle whatever it returns
  return EFI_WARN_DELETE_FAILURE;
}

// The handle's position is an entry index. In a sub-directory with dot entries 0 is ".", 1 is ".."
// and 2 the first child; in the root 0 is the first child.
efi_status read_directory(open_file* f, size_t* buffer_size, void* buffer) {
  fake_fs_node* dir = f->node;
  bool dots = f->fs->dot_entries && dir != &f->fs->root;
  size_t n_dots = dots ? 2 : 0;
  uint64_t index = f->position;
  // Tested before the end of the listing, so a fault can also hit the read that would report the
  // end. The index includes the dot entries.
  if (index == dir->read_fail_at)
    return dir->read_fail_status;
  // Success with a size of zero tells the caller that the listing is over.
  if (index >= n_dots + dir->children.size()) {
    *buffer_size = 0;
    return EFI_SUCCESS;
  }
  const fake_fs_node* node = dir;
  std::u16string_view name;
  if (index < n_dots) {
    name = index == 0 ? u"." : u"..";
    node = index == 0 || !dir->parent ? dir : dir->parent;
  } else {
    auto it = dir->children.begin();
    std::advance(it, static_cast<ptrdiff_t>(index - n_dots));
    node = &*it;
    name = it->name;
  }
  efi_status s = write_info(*node, name, buffer_size, buffer);
  // The position moves only when a record was delivered, so after EFI_BUFFER_TOO_SMALL the caller
  // can retry the same entry with a larger buffer.
  if (s == EFI_SUCCESS)
    f->position++;
  return s;
}

efi_status EFIAPI fs_read(efi_file_protocol* self, size_t* buffer_size, void* buffer) {
  FAKE_PROTOCOL_CALL(fake_status);
  open_file* f = file_of(self);
  if (!buffer_size)
    return EFI_INVALID_PARAMETER;
  // Counted before the kind of node is known, so directory reads are included in all three
  // figures.
  f->fs->reads++;
  f->fs->read_requests.push_back(*buffer_size);
  f->fs->largest_read_request = std::max(f->fs->largest_read_request, *buffer_size);
  if (f->node->directory)
    return read_directory(f, buffer_size, buffer);

  const fake_fs_node& node = *f->node;
  uint64_t size = node.content.size();
  // A position at or past the end reads as end of file. This also keeps `size - f->position` below
  // from wrapping around.
  if (f->position >= size) {
    *buffer_size = 0;
    return EFI_SUCCESS;
  }
  // The smallest of the room given, the bytes left and the volume's limit: 64 bytes of room, 100
  // left and a limit of 8 give 8.
  size_t n = std::min<uint64_t>({*buffer_size, size - f->position, f->fs->read_limit});
  if (n > 0 && !buffer)
    return EFI_INVALID_PARAMETER;
  // n never passes the end of the content, so a fault offset at or beyond it does not fire. With a
  // fault at 10, a 64-byte read from 0 copies 10 bytes and fails, leaving the position and
  // *buffer_size as they were.
  if (node.read_fail_at >= f->position && node.read_fail_at < f->position + n) {
    std::memcpy(buffer, node.content.data() + f->position, node.read_fail_at - f->position);
    return node.read_fail_status;
  }
  std::memcpy(buffer, node.content.data() + f->position, n);
  // Moves by the bytes really copied; read_over_report inflates only the size told to the caller.
  f->position += n;
  *buffer_size = n + node.read_over_report;
  return EFI_SUCCESS;
}

efi_status EFIAPI fs_write(efi_file_protocol* self, size_t* buffer_size, const void* buffer) {
  FAKE_PROTOCOL_CALL(fake_status);
  open_file* f = file_of(self);
  if (!buffer_size || (*buffer_size > 0 && !buffer))
    return EFI_INVALID_PARAMETER;
  if (!f->fs->writable)
    return EFI_WRITE_PROTECTED;
  if ((f->mode & EFI_FILE_MODE_WRITE) == 0)
    return EFI_ACCESS_DENIED;
  if (f->node->directory)
    return EFI_UNSUPPORTED;
  fake_fs_node& node = *f->node;
  if (node.write_status != EFI_SUCCESS)
    return node.write_status;
  // A short write still succeeds, and callers learn of it only from the returned size.
  size_t n = std::min(*buffer_size, node.write_limit);
  // Writing past the end fills the gap with zeros: 4 bytes of content and 2 written at position 10
  // make 12 bytes, with 4 to 9 zero.
  if (node.content.size() < f->position + n)
    node.content.resize(f->position + n);
  std::memcpy(node.content.data() + f->position, buffer, n);
  f->position += n;
  *buffer_size = n;
  return EFI_SUCCESS;
}

efi_status EFIAPI fs_get_position(efi_file_protocol* self, uint64_t* position) {
  FAKE_PROTOCOL_CALL(fake_status);
  open_file* f = file_of(self);
  if (!position)
    return EFI_INVALID_PARAMETER;
  if (f->node->directory)
    return EFI_UNSUPPORTED;
  *position = f->position;
  return EFI_SUCCESS;
}

efi_status EFIAPI fs_set_position(efi_file_protocol* self, uint64_t position) {
  FAKE_PROTOCOL_CALL(fake_status);
  open_file* f = file_of(self);
  if (f->node->directory) {
    if (position != 0)
      return EFI_UNSUPPORTED;  // a directory can only start its listing again
    f->position = 0;
    return EFI_SUCCESS;
  }
  // The all-ones value means the end of the file, as UEFI defines it. Other positions are taken
  // unchecked, even past the end, where a read returns nothing.
  f->position = position == UINT64_MAX ? f->node->content.size() : position;
  return EFI_SUCCESS;
}

// The volume's record, labelled "ESP".
efi_status write_volume_info(const fake_file_system& fs, size_t* buffer_size, void* buffer) {
  // The fault comes before the size check, so even a call that only asks for the size fails.
  if (fs.volume_info_status != EFI_SUCCESS)
    return fs.volume_info_status;
  constexpr std::u16string_view label = u"ESP";
  size_t need = offsetof(efi_file_system_info, VolumeLabel) + (label.size() + 1) * sizeof(char16_t);
  if (*buffer_size < need || !buffer) {
    *buffer_size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto info = static_cast<efi_file_system_info*>(buffer);
  std::memset(info, 0, need);
  info->Size = need;
  info->ReadOnly = fs.volume_read_only ? 1 : 0;
  // A fixed 1 MiB, whatever the tree holds.
  info->VolumeSize = 1 << 20;
  info->BlockSize = 512;
  std::memcpy(info->VolumeLabel, label.data(), label.size() * sizeof(char16_t));
  *buffer_size = need;
  return EFI_SUCCESS;
}

efi_status EFIAPI fs_get_info(efi_file_protocol* self, const efi_guid* type, size_t* buffer_size, void* buffer) {
  FAKE_PROTOCOL_CALL(fake_status);
  open_file* f = file_of(self);
  f->fs->info_calls++;
  if (!type || !buffer_size)
    return EFI_INVALID_PARAMETER;
  // Any open handle can ask for the volume's record, and the node's own info_status plays no part
  // in it.
  if (efi_guid_equal(*type, EFI_FILE_SYSTEM_INFO_ID))
    return write_volume_info(*f->fs, buffer_size, buffer);
  if (!efi_guid_equal(*type, EFI_FILE_INFO_ID))
    return EFI_UNSUPPORTED;
  if (f->node->info_status != EFI_SUCCESS)
    return f->node->info_status;
  return write_info(*f->node, f->node->name, buffer_size, buffer);
}

efi_status EFIAPI fs_set_info(efi_file_protocol*, const efi_guid*, size_t, const void*) {
  FAKE_PROTOCOL_CALL(fake_status);
  return EFI_WRITE_PROTECTED;
}

efi_status EFIAPI fs_flush(efi_file_protocol* self) {
  FAKE_PROTOCOL_CALL(fake_status);
  open_file* f = file_of(self);
  if (!f->fs->writable)
    return EFI_WRITE_PROTECTED;
  if ((f->mode & EFI_FILE_MODE_WRITE) == 0)
    return EFI_ACCESS_DENIED;
  fake_fs_node& node = *f->node;
  if (node.flush_status != EFI_SUCCESS)
    return node.flush_status;
  // Copies the whole content, so what a test finds in `flushed` is the state at the last
  // successful flush; writes after it show only in `content`.
  node.flushed = node.content;
  // Refused and failed flushes return earlier and are not counted.
  node.flushes++;
  return EFI_SUCCESS;
}

efi_status EFIAPI fs_open_ex(efi_file_protocol*, efi_file_protocol**, const char16_t*, uint64_t, uint64_t,
                             efi_file_io_token*) {
  FAKE_PROTOCOL_CALL(fake_status);
  return EFI_UNSUPPORTED;
}

efi_status EFIAPI fs_token_call(efi_file_protocol*, efi_file_io_token*) {
  FAKE_PROTOCOL_CALL(fake_status);
  return EFI_UNSUPPORTED;
}

// Every handle, the volume root's included, is made here. The record is copied into the list first
// and the address taken from the copy; list elements do not move, so it stays valid until fs_close
// erases it.
efi_file_protocol* open_handle(fake_file_system* fs, fake_fs_node* node, uint64_t mode) {
  open_file f{};
  f.proto.Revision = 0x00010000;  // revision 1: the Ex calls are not offered
  f.proto.Open = fs_open;
  f.proto.Close = fs_close;
  f.proto.Delete = fs_delete;
  f.proto.Read = fs_read;
  f.proto.Write = fs_write;
  f.proto.GetPosition = fs_get_position;
  f.proto.SetPosition = fs_set_position;
  f.proto.GetInfo = fs_get_info;
  f.proto.SetInfo = fs_set_info;
  f.proto.Flush = fs_flush;
  f.proto.OpenEx = fs_open_ex;
  f.proto.ReadEx = fs_token_call;
  f.proto.WriteEx = fs_token_call;
  f.proto.FlushEx = fs_token_call;
  f.fs = fs;
  f.node = node;
  f.position = 0;
  f.mode = mode;
  fs->open_files.push_back(f);
  fs->opens++;
  return &fs->open_files.back().proto;
}

efi_status EFIAPI fs_open_volume(efi_simple_file_system_protocol* self, efi_file_protocol** root) {
  FAKE_PROTOCOL_CALL(fake_status);
  auto fs = reinterpret_cast<fake_file_system*>(self);
  if (!root)
    return EFI_INVALID_PARAMETER;
  // A failing volume open hands out no handle and is not counted in volumes_opened.
  if (fs->open_volume_status != EFI_SUCCESS)
    return fs->open_volume_status;
  fs->volumes_opened++;
  *root = open_handle(fs, &fs->root, EFI_FILE_MODE_READ | (fs->writable ? EFI_FILE_MODE_WRITE : 0));
  return EFI_SUCCESS;
}

}  // namespace

bool fake_fs_name_equal(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (fold(a[i]) != fold(b[i]))
      return false;
  return true;
}

fake_file_system::fake_file_system() {
  // Both casts from protocol pointer to wrapper depend on these offsets, so moving either member
  // stops the build here.
  static_assert(offsetof(fake_file_system, proto) == 0);
  static_assert(offsetof(open_file, proto) == 0);
  proto.Revision = 0x00010000;
  proto.OpenVolume = fs_open_volume;
  root.directory = true;
}

void fake_file_system::install(fake_handles& handles, efi_handle device) {
  handles.add(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &proto);
  handle = device;
}

fake_fs_node* fake_file_system::find(std::u16string_view path) {
  return resolve(this, &root, path);
}

// Walks from the root and creates only the parts that are missing, so repeated calls give the same
// node. Nodes live in std::list, which keeps returned references and parent pointers valid as
// siblings are added. "." and ".." get no special meaning here.
fake_fs_node& fake_file_system::add_directory(std::u16string_view path) {
  fake_fs_node* dir = &root;
  for (auto part : split_path(path)) {
    fake_fs_node* next = child_named(dir, part);
    if (!next) {
      dir->children.push_back({});
      next = &dir->children.back();
      next->name = std::u16string(part);
      next->directory = true;
      next->parent = dir;
    }
    dir = next;
  }
  return *dir;
}

fake_fs_node& fake_file_system::add_file(std::u16string_view path, std::vector<uint8_t> content) {
  size_t slash = path.rfind(u'\\');
  // For "\a.txt" the directory part is empty, and add_directory returns the root for that.
  std::u16string_view dir_path = slash == std::u16string_view::npos ? std::u16string_view{} : path.substr(0, slash);
  std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  fake_fs_node& dir = add_directory(dir_path);
  // No search for an existing name: adding a path twice lists two entries, and lookups find the
  // first.
  dir.children.push_back({});
  fake_fs_node& file = dir.children.back();
  file.name = std::u16string(name);
  file.content = std::move(content);
  file.parent = &dir;
  return file;
}

fake_fs_node& fake_file_system::add_file(std::u16string_view path, std::string_view content) {
  // Copies the bytes as they are, with no terminating null added.
  return add_file(path, std::vector<uint8_t>(content.begin(), content.end()));
}
