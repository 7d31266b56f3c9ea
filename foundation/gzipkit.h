#pragma once
// gzip bodies (RFC 1952) over zlib's raw deflate: a body compressed at once, or joined from
// pieces compressed apart, so that a piece many replies share is compressed once and each
// reply compresses only what is its own. Header-only; a target that includes it links
// ZLIB::ZLIB.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mv::gzip {

// How hard to try: a piece kept for many replies is worth the best compression, one made
// for a single reply is not, and a small one (a few hundred bytes) is sent as it is, in
// stored blocks: making codes for it costs more than the bytes it would save. A piece kept
// until its source's next change (a round's feed: every entry changes it) is made while
// requests wait for it: the default level, some 5 % larger in a fifth of the time.
enum class Effort { kept, renewed, per_reply, stored };

// Raw deflate blocks of one piece of a body, with the CRC-32 and the length of its plain
// bytes. A piece ends on a byte boundary; only the last piece of a body is final.
struct Piece {
    std::string deflated;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    bool last = false;
    // For a last piece, what joining its CRC after another's takes (zlib's combine
    // operator for its length): made once, for the many bodies it ends.
    std::uint32_t combine_op = 0;
};

namespace detail {

// One deflate stream per thread and effort, reset for each piece: making a stream costs more
// than compressing a small piece.
class Deflater {
public:
    Deflater(int level, int window_bits, int mem_level) {
        if (deflateInit2(&zs_, level, Z_DEFLATED, -window_bits, mem_level, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
    }
    ~Deflater() { deflateEnd(&zs_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    z_stream& fresh() {
        deflateReset(&zs_);
        return zs_;
    }

private:
    z_stream zs_{};
};

inline z_stream& stream_for(Effort effort) {
    switch (effort) {
        case Effort::kept: {
            thread_local Deflater kept(Z_BEST_COMPRESSION, MAX_WBITS, 8);
            return kept.fresh();
        }
        case Effort::stored: {
            thread_local Deflater stored(Z_NO_COMPRESSION, 9, 1);
            return stored.fresh();
        }
        default: {  // renewed, per_reply
            thread_local Deflater per_reply(Z_DEFAULT_COMPRESSION, MAX_WBITS, 8);
            return per_reply.fresh();
        }
    }
}

inline void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Largest piece put in one stored block.
inline constexpr std::size_t max_stored = 65535;

// What zlib makes of a piece of at most max_stored bytes at level 0, not final, with a sync
// flush: one stored block holding it (none when it is empty), then the empty stored block of
// the flush. Made here without a stream, whose reset costs more than the copy.
inline std::string stored_blocks(std::string_view plain) {
    std::string out;
    out.reserve(plain.size() + 10);
    const auto block_head = [&out](std::size_t size) {
        const auto len = static_cast<std::uint16_t>(size);
        const auto nlen = static_cast<std::uint16_t>(~len);
        out += '\0';  // not final, stored, then the bits up to the byte's end
        for (const std::uint16_t v : {len, nlen}) {
            out += static_cast<char>(v & 0xff);
            out += static_cast<char>(v >> 8);
        }
    };
    if (!plain.empty()) {
        block_head(plain.size());
        out.append(plain);
    }
    block_head(0);
    return out;
}

}  // namespace detail

// Compresses `plain` as one piece; `last` ends the deflate stream with it.
inline Piece deflate_piece(std::string_view plain, bool last, Effort effort = Effort::per_reply) {
    if (plain.size() > std::numeric_limits<uInt>::max() / 2) throw std::length_error("piece too large to compress");
    Piece piece;
    piece.size = plain.size();
    piece.last = last;
    const auto* in = reinterpret_cast<const Bytef*>(plain.data());
    piece.crc = static_cast<std::uint32_t>(crc32_z(0, in, plain.size()));
    if (last) piece.combine_op = static_cast<std::uint32_t>(crc32_combine_gen(static_cast<z_off_t>(plain.size())));
    if (effort == Effort::stored && !last && plain.size() <= detail::max_stored) {
        piece.deflated = detail::stored_blocks(plain);
        return piece;
    }
    z_stream& zs = detail::stream_for(effort);
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(plain.size());
    // Room for the worst case and the flush marker; grown if ever short.
    std::size_t room = deflateBound(&zs, static_cast<uLong>(plain.size())) + 16;
    std::size_t used = 0;
    for (;;) {
        piece.deflated.resize(room);
        zs.next_out = reinterpret_cast<Bytef*>(piece.deflated.data() + used);
        zs.avail_out = static_cast<uInt>(room - used);
        const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
        used = room - zs.avail_out;
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
        if (last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) break;
        room *= 2;
    }
    piece.deflated.resize(used);
    return piece;
}

// One piece made of pieces compressed apart, in order: the others not final, the last one
// final (a last piece, as a shared end is), or none final (a piece to go before another).
inline Piece chain(const std::vector<const Piece*>& pieces) {
    Piece out;
    std::size_t total = 0;
    for (const Piece* p : pieces) total += p->deflated.size();
    out.deflated.reserve(total);
    uLong crc = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = *pieces[i];
        if (p.last && i + 1 != pieces.size()) throw std::invalid_argument("gzip piece ends the body too early");
        out.deflated += p.deflated;
        crc = crc32_combine(crc, p.crc, static_cast<z_off_t>(p.size));
        out.size += p.size;
        out.last = p.last;
    }
    out.crc = static_cast<std::uint32_t>(crc);
    if (out.last) out.combine_op = static_cast<std::uint32_t>(crc32_combine_gen(static_cast<z_off_t>(out.size)));
    return out;
}

namespace detail {
inline constexpr char header[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
}  // namespace detail

// A gzip member made of the pieces in order; the last one must be final, the others not.
inline std::string join(std::initializer_list<const Piece*> pieces) {
    if (pieces.size() == 0 || !(*(pieces.end() - 1))->last) throw std::invalid_argument("gzip body without its end");
    const auto& header = detail::header;
    std::size_t total = sizeof header + 8;
    for (const Piece* p : pieces) total += p->deflated.size();
    std::string out;
    out.reserve(total);
    out.append(header, sizeof header);
    uLong crc = 0;
    std::uint64_t size = 0;
    std::size_t left = pieces.size();
    for (const Piece* p : pieces) {
        if (p->last != (--left == 0)) throw std::invalid_argument("gzip piece ends the body too early");
        out += p->deflated;
        crc = crc32_combine(crc, p->crc, static_cast<z_off_t>(p->size));
        size += p->size;
    }
    detail::put_le32(out, static_cast<std::uint32_t>(crc));
    detail::put_le32(out, static_cast<std::uint32_t>(size & 0xffffffffu));
    return out;
}

// The gzip member of `own` (not final) then `last` (final), in three parts to be sent one
// after the other: `head` (the header and `own`), the bytes of `last.deflated` as they are
// (kept for many replies, never copied for one), and `trailer`. The same bytes as join.
struct Around {
    std::string head;
    std::string trailer;
};

inline Around join_around(const Piece& own, const Piece& last) {
    if (own.last || !last.last) throw std::invalid_argument("gzip piece ends the body too early");
    Around out;
    out.head.reserve(sizeof detail::header + own.deflated.size());
    out.head.append(detail::header, sizeof detail::header);
    out.head += own.deflated;
    const uLong crc = crc32_combine_op(own.crc, last.crc, last.combine_op);
    detail::put_le32(out.trailer, static_cast<std::uint32_t>(crc));
    detail::put_le32(out.trailer, static_cast<std::uint32_t>((own.size + last.size) & 0xffffffffu));
    return out;
}

// `plain` as a whole gzip body.
inline std::string compress(std::string_view plain, Effort effort = Effort::per_reply) {
    const Piece whole = deflate_piece(plain, true, effort);
    return join({&whole});
}

// The plain bytes of one gzip member; nothing when `gz` is not one or would give more than
// `max_size` bytes.
inline std::optional<std::string> decompress(std::string_view gz, std::size_t max_size) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    struct End {
        z_stream& zs;
        ~End() { inflateEnd(&zs); }
    } end{zs};
    if (gz.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char chunk[16384];
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t got = sizeof chunk - zs.avail_out;
        if (out.size() + got > max_size) return std::nullopt;
        out.append(chunk, got);
        if (rc == Z_STREAM_END) return zs.avail_in == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
        if (rc != Z_OK) return std::nullopt;
        if (got == 0 && zs.avail_in == 0) return std::nullopt;  // cut short
    }
}

}  // namespace mv::gzip
