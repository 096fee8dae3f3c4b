// Raw LMDB access of the record-store tests: damage and plant values behind the store's back.
#include "common/SharePersist/tests/SpTestSupport.h"

#include <lmdb.h>

namespace tovi::test {
namespace {

// Runs `edit` in one write transaction on the store's table, opened with LMDB directly.
void EditRawTable(const std::string& dir, const std::function<void(MDB_txn*, MDB_dbi)>& edit) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 2);
  // 64 << 20 bytes is 64 MiB, the same as the upper size in kSmallGeometry.
  mdb_env_set_mapsize(env, 64 << 20);
  ASSERT_EQ(mdb_env_open(env, dir.c_str(), MDB_WRITEMAP | MDB_NOTLS, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  // Opened without MDB_CREATE, so a directory in which the store never made its table fails here
  // instead of getting an empty one.
  ASSERT_EQ(mdb_dbi_open(txn, "table_1", 0, &dbi), 0);
  edit(txn, dbi);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

}  // namespace

void PutRaw(const std::string& dir, const SpKey128& key, const std::vector<unsigned char>& bytes) {
  EditRawTable(dir, [&](MDB_txn* txn, MDB_dbi dbi) {
    unsigned char kb[16];
    key.ToBytes(kb);
    MDB_val k{16, kb};
    // MDB_val has only a non-const pointer, hence the cast; mdb_put copies from the bytes and does
    // not change them.
    MDB_val v{bytes.size(), const_cast<unsigned char*>(bytes.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  });
}

void DamageEngineRecord(const std::string& dir,
                        const std::function<void(SpStaticEngineRecord*)>& damage) {
  EditRawTable(dir, [&](MDB_txn* txn, MDB_dbi dbi) {
    unsigned char zero[16] = {};
    MDB_val k{16, zero};
    MDB_val v{};
    ASSERT_EQ(mdb_get(txn, dbi, &k, &v), 0);
    // mdb_get returns a pointer into the map, valid only until the next update in the transaction.
    // The change is therefore made on a copy, which the put writes back under the same key at its
    // old size.
    std::vector<unsigned char> copy(static_cast<unsigned char*>(v.mv_data),
                                    static_cast<unsigned char*>(v.mv_data) + v.mv_size);
    damage(reinterpret_cast<SpStaticEngineRecord*>(copy.data()));
    MDB_val nv{copy.size(), copy.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &nv, 0), 0);
  });
}

}  // namespace tovi::test
