/*
 * Converts embeddings to and from their blob form and runs the SQL that moves note chunks between
 * pending and embedded. A chunk's state is simply whether its embedding column is NULL: storing a
 * vector takes it out of the pending set, and clearing the column puts a live chunk back. The
 * worker clears outdated vectors first, then counts, loads and stores, with the fingerprint tying
 * each vector to its model. The reading queries share one liveness condition, so chunks of deleted
 * notes or patients are left out.
 */
#include "services/ai/embedding_store.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "services/ai/embedding_provider.h"
#include "util/log.h"

namespace tolvarin::ai {
namespace {

constexpr std::string_view kEmbeddingStoreTarget = "embedding";

// A chunk is live while its note and the note's patient are not deleted.
constexpr std::string_view kLive =
    "EXISTS (SELECT 1 FROM session_note sn JOIN patient p ON p.id = sn.patient_id "
    "WHERE sn.id = nc.note_id AND sn.deleted_at IS NULL AND p.deleted_at IS NULL)";

AiError database_error(const db::SqlError& e) { return AiError::database(e.message); }

// Changes the error type from the database's to AiError and moves the value through, so callers
// can return a query's result directly.
template <class T>
std::expected<T, AiError> lift(db::SqlResult<T> r) {
  if (!r) return std::unexpected(database_error(r.error()));
  return std::move(*r);
}

// Reads columns by name, so a query using it must select id, note_id, patient_id and embedding.
// The first column that fails ends the read with its error.
db::SqlResult<EmbeddedChunk> read_embedded(const db::Row& row) {
  EmbeddedChunk c;
  auto id = row.int64("id");
  if (!id) return std::unexpected(id.error());
  auto note = row.int64("note_id");
  if (!note) return std::unexpected(note.error());
  auto patient = row.int64("patient_id");
  if (!patient) return std::unexpected(patient.error());
  auto blob = row.blob("embedding");
  if (!blob) return std::unexpected(blob.error());
  return EmbeddedChunk{*id, *note, *patient, decode_embedding(*blob)};
}

}  // namespace

std::vector<std::uint8_t> encode_embedding(std::span<const float> vector) {
  std::vector<std::uint8_t> out(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    // Takes the float's bit pattern and writes it lowest byte first by shifting, so the blob does
    // not depend on the host's byte order. 1.0f is 0x3F800000 and becomes 00 00 80 3F.
    const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    out[i * 4] = static_cast<std::uint8_t>(bits);
    out[i * 4 + 1] = static_cast<std::uint8_t>(bits >> 8);
    out[i * 4 + 2] = static_cast<std::uint8_t>(bits >> 16);
    out[i * 4 + 3] = static_cast<std::uint8_t>(bits >> 24);
  }
  return out;
}

std::vector<float> decode_embedding(std::span<const std::uint8_t> blob) {
  // Integer division sets the count: 10 bytes give 2 floats and bytes 8 and 9 are not read. An
  // empty blob gives an empty vector.
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each byte is widened to 32 unsigned bits before its shift; left as a promoted int, the top
    // byte would be shifted into the sign bit.
    const std::uint32_t bits =
        static_cast<std::uint32_t>(blob[i * 4]) | (static_cast<std::uint32_t>(blob[i * 4 + 1]) << 8) |
        (static_cast<std::uint32_t>(blob[i * 4 + 2]) << 16) | (static_cast<std::uint32_t>(blob[i * 4 + 3]) << 24);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

std::expected<std::vector<PendingChunk>, AiError> load_pending_chunks(db::Connection& conn, std::size_t limit) {
  // kLive refers to the alias nc, so each statement that embeds it must give note_chunk that name.
  // The id breaks ties between equal created_at values. No offset is needed for the next batch, as
  // stored chunks no longer match: 600 pending chunks come as 512, then 88.
  const std::string sql =
      "SELECT nc.id, nc.note_id, nc.patient_id, nc.text_plain FROM note_chunk nc "
      "WHERE nc.embedding IS NULL AND " +
      std::string(kLive) + " ORDER BY nc.created_at ASC, nc.id ASC LIMIT ?1";
  return lift(
      conn.query_all(sql, {static_cast<std::int64_t>(limit)}, [](const db::Row& r) -> db::SqlResult<PendingChunk> {
        auto id = r.int64("id");
        if (!id) return std::unexpected(id.error());
        auto note = r.int64("note_id");
        if (!note) return std::unexpected(note.error());
        auto patient = r.int64("patient_id");
        if (!patient) return std::unexpected(patient.error());
        auto text = r.text("text_plain");
        if (!text) return std::unexpected(text.error());
        return PendingChunk{*id, *note, *patient, std::move(*text)};
      }));
}

std::expected<std::int64_t, AiError> count_pending_chunks(db::Connection& conn) {
  // Must keep the same condition as load_pending_chunks, since the worker shows this count as the
  // total of its progress.
  const std::string sql = "SELECT COUNT(*) FROM note_chunk nc WHERE nc.embedding IS NULL AND " + std::string(kLive);
  return lift(conn.query_value<std::int64_t>(sql));
}

std::expected<void, AiError> store_embedding(db::Connection& conn, std::int64_t chunk_id, std::span<const float> vector,
                                             std::string_view fingerprint) {
  float sum = 0;
  // Euclidean length of the vector: {3, 4} sums to 25 and gives 5, and an all-zero vector gives 0.
  for (float x : vector) sum += x * x;
  const double norm = static_cast<double>(std::sqrt(sum));
  const std::vector<std::uint8_t> blob = encode_embedding(vector);
  // Vector, model name and fingerprint change in one statement, so no row holds a new vector under
  // an old fingerprint.
  auto changed = conn.execute(
      "UPDATE note_chunk SET embedding = ?1, embedding_model = ?2, embedding_model_version = ?3, "
      "embedding_dim = ?4, embedding_norm = ?5, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?6",
      {blob, kEmbeddingModelName, fingerprint, static_cast<std::int64_t>(kEmbeddingDimension), norm, chunk_id});
  if (!changed) {
    log::error(kEmbeddingStoreTarget, "store_embedding failed",
               {{"chunk_id", chunk_id}, {"error", log::display(changed.error().message)}});
    return std::unexpected(database_error(changed.error()));
  }
  // Zero rows still counts as success, because an error here would make the worker abandon the
  // whole slice over one vanished chunk.
  if (*changed == 0) log::debug(kEmbeddingStoreTarget, "store_embedding: chunk not found", {{"chunk_id", chunk_id}});
  return {};
}

std::expected<std::vector<EmbeddedChunk>, AiError> load_embedded_chunks(db::Connection& conn) {
  const std::string sql =
      "SELECT nc.id, nc.note_id, nc.patient_id, nc.embedding FROM note_chunk nc "
      "WHERE nc.embedding IS NOT NULL AND " +
      std::string(kLive) + " ORDER BY nc.id ASC";
  return lift(conn.query_all(sql, {}, read_embedded));
}

std::expected<std::vector<std::int64_t>, AiError> load_embedded_chunk_ids(db::Connection& conn) {
  // Selects ids alone, which spares reading and decoding every blob.
  const std::string sql =
      "SELECT nc.id FROM note_chunk nc WHERE nc.embedding IS NOT NULL AND " + std::string(kLive) + " ORDER BY nc.id";
  return lift(conn.query_all(sql, {}, [](const db::Row& r) { return r.int64("id"); }));
}

std::expected<std::vector<EmbeddedChunk>, AiError> load_embedded_chunks(db::Connection& conn,
                                                                        std::span<const std::int64_t> ids) {
  const std::string sql =
      "SELECT nc.id, nc.note_id, nc.patient_id, nc.embedding FROM note_chunk nc "
      "WHERE nc.id = ?1 AND nc.embedding IS NOT NULL AND " +
      std::string(kLive);
  std::vector<EmbeddedChunk> out;
  // One lookup per id, in the order given. Ids without a live embedded chunk are skipped and
  // repeated ids repeat, so results must be matched by their id, not by position: {7, 9, 7} with 9
  // deleted gives 7, 7.
  for (std::int64_t id : ids) {
    auto one = conn.query_optional(sql, {id}, read_embedded);
    if (!one) return std::unexpected(database_error(one.error()));
    if (*one) out.push_back(std::move(**one));
  }
  return out;
}

std::expected<std::int64_t, AiError> clear_outdated_embeddings(db::Connection& conn, std::string_view fingerprint) {
  // IS NOT treats NULL as an ordinary value, so a vector with no recorded version is cleared too;
  // with <> the comparison would be NULL and the row kept. The parentheses hold the OR under the
  // embedding test, so rows already cleared are neither touched nor counted again.
  const std::string sql =
      "UPDATE note_chunk AS nc SET embedding = NULL, embedding_model = NULL, embedding_model_version = NULL, "
      "embedding_dim = NULL, embedding_norm = NULL "
      "WHERE nc.embedding IS NOT NULL AND (nc.embedding_model_version IS NOT ?1 OR NOT " +
      std::string(kLive) + ")";
  return lift(conn.execute(sql, {fingerprint}));
}

}  // namespace tolvarin::ai
