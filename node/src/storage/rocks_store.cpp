#include "storage/rocks_store.hpp"

#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

namespace zcore {
namespace {

class RocksStore final : public KvStore {
 public:
  explicit RocksStore(std::unique_ptr<rocksdb::DB> db) : db_(std::move(db)) {}

  ztypes::Result<std::optional<std::string>> get(std::string_view key) override {
    std::string value;
    auto s = db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
    if (s.IsNotFound()) return std::optional<std::string>{};
    if (!s.ok()) return ztypes::err(s.ToString());
    return std::optional<std::string>{std::move(value)};
  }

  ztypes::Status put(std::string_view key, std::string_view value) override {
    auto s = db_->Put(rocksdb::WriteOptions(), rocksdb::Slice(key.data(), key.size()),
                      rocksdb::Slice(value.data(), value.size()));
    if (!s.ok()) return ztypes::err(s.ToString());
    return {};
  }

  ztypes::Status remove(std::string_view key) override {
    auto s = db_->Delete(rocksdb::WriteOptions(), rocksdb::Slice(key.data(), key.size()));
    if (!s.ok()) return ztypes::err(s.ToString());
    return {};
  }

  ztypes::Status write(const WriteBatch& batch) override {
    rocksdb::WriteBatch wb;
    for (const auto& op : batch.ops) {
      rocksdb::Status s = op.is_delete ? wb.Delete(op.key) : wb.Put(op.key, op.value);
      if (!s.ok()) return ztypes::err(s.ToString());
    }
    // The write-ahead log makes the batch survive a killed process.
    auto s = db_->Write(rocksdb::WriteOptions(), &wb);
    if (!s.ok()) return ztypes::err(s.ToString());
    return {};
  }

  ztypes::Status flush() override {
    auto s = db_->Flush(rocksdb::FlushOptions());
    if (!s.ok()) return ztypes::err(s.ToString());
    return {};
  }

  ztypes::Status scan(std::string_view from,
                      const std::function<bool(std::string_view, std::string_view)>& visit) override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    for (it->Seek(rocksdb::Slice(from.data(), from.size())); it->Valid(); it->Next()) {
      auto k = it->key();
      auto v = it->value();
      if (!visit(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()))) break;
    }
    if (!it->status().ok()) return ztypes::err(it->status().ToString());
    return {};
  }

  ztypes::Status remove_range(std::string_view from, std::string_view to) override {
    rocksdb::Slice begin(from.data(), from.size()), end(to.data(), to.size());
    auto s = db_->DeleteRange(rocksdb::WriteOptions(), db_->DefaultColumnFamily(), begin, end);
    if (!s.ok()) return ztypes::err(s.ToString());
    s = db_->CompactRange(rocksdb::CompactRangeOptions(), &begin, &end);
    if (!s.ok()) return ztypes::err(s.ToString());
    return {};
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
};

}  // namespace

ztypes::Result<std::shared_ptr<KvStore>> open_rocks_store(const std::string& path) {
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::BlockBasedTableOptions table;
  // Lookups of ids never seen (the common case) stay cheap.
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  options.memtable_whole_key_filtering = true;
  options.memtable_prefix_bloom_size_ratio = 0.02;
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::Open(options, path, &raw);
  if (!s.ok()) return ztypes::err(s.ToString());
  return std::shared_ptr<KvStore>(std::make_shared<RocksStore>(std::unique_ptr<rocksdb::DB>(raw)));
}

}  // namespace zcore
