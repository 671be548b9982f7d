#pragma once
// The embedding of a note chunk, kept in the chunk's own `note_chunk` row:
// `embedding` (each component a little-endian 32-bit float, nothing else),
// `embedding_model` ("AllMiniLML6V2"), `embedding_model_version` (the
// fingerprint of the model that made it), `embedding_dim` (384) and
// `embedding_norm`. A live chunk (its note and its patient not deleted)
// without an embedding is pending.
//
// Every function runs its statements on the connection it is given and logs
// nothing but identifiers and counts.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.h"
#include "services/ai/ai_error.h"

namespace tolvarin::ai {

inline constexpr std::size_t kPendingBatch = 512;

struct PendingChunk {
  std::int64_t id = 0;
  std::int64_t note_id = 0;
  std::int64_t patient_id = 0;
  std::string text_plain;
};

struct EmbeddedChunk {
  std::int64_t id = 0;
  std::int64_t note_id = 0;
  std::int64_t patient_id = 0;
  std::vector<float> embedding;
};

// The blob form of a vector, and back (1 to 3 trailing bytes are ignored).
[[nodiscard]] std::vector<std::uint8_t> encode_embedding(std::span<const float> vector);
[[nodiscard]] std::vector<float> decode_embedding(std::span<const std::uint8_t> blob);

// At most `limit` pending chunks of live notes of live patients, oldest
// created_at first.
[[nodiscard]] std::expected<std::vector<PendingChunk>, AiError> load_pending_chunks(db::Connection& conn,
                                                                                    std::size_t limit = kPendingBatch);
// How many live chunks are pending.
[[nodiscard]] std::expected<std::int64_t, AiError> count_pending_chunks(db::Connection& conn);

// Stores `vector` as the chunk's embedding made by the model `fingerprint`.
// A chunk deleted meanwhile is logged and is no error.
[[nodiscard]] std::expected<void, AiError> store_embedding(db::Connection& conn, std::int64_t chunk_id,
                                                           std::span<const float> vector, std::string_view fingerprint);

// Every live embedded chunk, by id.
[[nodiscard]] std::expected<std::vector<EmbeddedChunk>, AiError> load_embedded_chunks(db::Connection& conn);
// The ids of every live embedded chunk, ascending.
[[nodiscard]] std::expected<std::vector<std::int64_t>, AiError> load_embedded_chunk_ids(db::Connection& conn);
// The live embedded chunks among `ids`.
[[nodiscard]] std::expected<std::vector<EmbeddedChunk>, AiError> load_embedded_chunks(
    db::Connection& conn, std::span<const std::int64_t> ids);

// Clears the embeddings that must not stay: those made by another model than
// `fingerprint` (they are recomputed), and those of chunks whose note or
// patient is deleted (the vectors of a deleted record leave the database).
// Gives the number of rows cleared.
[[nodiscard]] std::expected<std::int64_t, AiError> clear_outdated_embeddings(db::Connection& conn,
                                                                             std::string_view fingerprint);

}  // namespace tolvarin::ai
