#pragma once
// The files the chain keeps beside its store in the data directory: the
// genesis lock, the network record and the quarantine folder of refused peer
// blocks.
#include <cstddef>
#include <string>

#include "zcore/genesis_lock_port.hpp"
#include "zcore/quarantine_port.hpp"

namespace storage {

/// `<data_dir>/genesis.lock`.
class GenesisLockFile final : public zcore::GenesisLockPort {
 public:
  explicit GenesisLockFile(const std::string& data_dir) : path_(data_dir + "/genesis.lock") {}

  /// The largest lock read; a genesis hash is far smaller.
  static constexpr std::size_t kMaxBytes = 4096;

  std::string location() const override { return path_; }
  /// Absent when no file is there (or its folder cannot be looked at);
  /// Unreadable when it cannot be opened or read, is larger than kMaxBytes,
  /// or is not UTF-8.
  zcore::GenesisLockRead read() override;
  /// Through a temporary file of its own, flushed to disk, a rename and a
  /// flush of the folder.
  ztypes::Status write(std::string_view hash) override;

 private:
  std::string path_;
};

/// `<data_dir>/network.lock`: the network the data directory belongs to, by
/// the name start-up takes ("mainnet", "testnet"), written at its first start.
class NetworkRecordFile {
 public:
  explicit NetworkRecordFile(const std::string& data_dir) : path_(data_dir + "/network.lock") {}

  /// The largest record read; a network name is far smaller.
  static constexpr std::size_t kMaxBytes = 4096;

  const std::string& location() const { return path_; }
  /// What `create` did, and what the record holds after it.
  struct Created {
    bool made = false;           // this call's link made the record
    zcore::GenesisLockRead now;  // read back after the attempt
  };

  /// What is there, read as the genesis lock is: Absent, Unreadable (no
  /// access, not a plain file, past kMaxBytes, not UTF-8) or the text as stored.
  zcore::GenesisLockRead read() const;
  /// Makes the record hold exactly `name` unless one is there already, which
  /// is never replaced. `name` goes to a temporary file of its own, flushed to
  /// disk, then takes the record's name in a way that fails where the name
  /// exists (util/whole_file.hpp), and the folder is flushed: a crash leaves
  /// no record or the whole of it, and of two starts at once exactly one
  /// makes it. Either way the record is read back. A name that exists but
  /// reads as absent (a dangling link) is Unreadable. An error when the
  /// record could not be made.
  ztypes::Result<Created> create(std::string_view name);

 private:
  std::string path_;
};

/// `<data_dir>/quarantine/`, one file per record.
class QuarantineFiles final : public zcore::QuarantineStore {
 public:
  explicit QuarantineFiles(const std::string& data_dir) : folder_(data_dir + "/quarantine") {}

  std::string location() const override { return folder_; }
  ztypes::Status prepare() override;
  bool contains(std::string_view name) override;
  std::size_t count_up_to(std::size_t limit) override;
  ztypes::Status write(std::string_view name, std::string_view text) override;
  ztypes::Status remove_oldest() override;

 private:
  std::string folder_;
};

/// `<data_dir>/security_quarantine.json`.
class PeerQuarantineOnDisk final : public zcore::PeerQuarantineFile {
 public:
  explicit PeerQuarantineOnDisk(const std::string& data_dir) : path_(data_dir + "/security_quarantine.json") {}

  std::string location() const override { return path_; }
  std::optional<std::string> read(std::size_t max_bytes) override;
  /// Through a temporary file of its own, flushed to disk, and a rename.
  ztypes::Status write(std::string_view text) override;
  void keep_copy(std::string_view suffix) override;

 private:
  std::string path_;
};

}  // namespace storage
