// gzip bodies joined from pieces compressed apart: they decompress to the pieces' plain bytes
// in order, whatever the pieces hold, on any thread.
#include "foundation/gzipkit.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace gz = mv::gzip;

// Bytes with no pattern, which compression can hardly shrink, zero bytes included. The same seed
// gives the same text on every run, so a failure can be repeated.
std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng() & 0xff);
    return out;
}

// Repetitive text in the manner of a feed, which compresses well. The name's number jumps from row
// to row: row 1 gives 919, row 2 gives 838.
std::string json_rows(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i)
        out += "{\"NUM\": " + std::to_string(i) + ", \"name\": \"PLAYER " + std::to_string(i * 7919 % 1000) + "\"}, ";
    return out + "]";
}

TEST(GzipKit, PiecesJoinedDecompressToTheirBytesInOrder) {
    struct Case {
        const char* name;
        std::string head, end;
    };
    const std::vector<Case> cases = {
        {"both empty", "", ""},
        {"empty head", "", json_rows(300)},
        {"empty end", "{\"params\": 1", "}"},
        {"text", "{\"params\": {\"stamp\": \"2026-03-14 15:09:26.535897\"}", json_rows(2000)},
        {"binary", noise(70000, 1), noise(130000, 2)},
        {"end repeats the head", json_rows(50), json_rows(50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto effort : {gz::Effort::kept, gz::Effort::renewed, gz::Effort::per_reply, gz::Effort::stored}) {
            // The head is always stored as it is while the end goes through each effort, so stored
            // and compressed pieces are mixed in one body. The second argument marks the piece
            // that closes the body.
            const gz::Piece head = gz::deflate_piece(c.head, false, gz::Effort::stored);
            const gz::Piece end = gz::deflate_piece(c.end, true, effort);
            // size counts the plain bytes, not the deflated ones.
            EXPECT_EQ(head.size, c.head.size());
            const std::string body = gz::join({&head, &end});
            // A gzip member starts with the bytes 1f 8b, followed by 8 for the deflate method.
            EXPECT_EQ(body.substr(0, 3), "\x1f\x8b\x08");
            // The limit applies to the plain text: 16 MiB, well above the 200000 bytes of the
            // largest case.
            EXPECT_EQ(gz::decompress(body, 1 << 24), c.head + c.end);
            // Sent in three parts around the end's deflated bytes: the same body.
            const auto [before, trailer] = gz::join_around(head, end);
            // The first part ends with the head's deflated bytes, so a caller can send the end
            // piece from where it lies instead of copying it into a body.
            EXPECT_EQ(before + end.deflated + trailer, body);
            EXPECT_EQ(gz::decompress(gz::compress(c.head + c.end, effort), 1 << 24), c.head + c.end);
        }
    }
    // More than two pieces, the middle one shared as it is.
    const gz::Piece a = gz::deflate_piece("alpha ", false), b = gz::deflate_piece(json_rows(100), false),
                    c = gz::deflate_piece(" omega", true);
    EXPECT_EQ(gz::decompress(gz::join({&a, &b, &c}), 1 << 20), "alpha " + json_rows(100) + " omega");
    // Text shrinks; the JSON of a round feed by several times.
    EXPECT_LT(gz::compress(json_rows(2000)).size() * 4, json_rows(2000).size());
}

// What zlib itself makes of `plain` at level 0 with a sync flush, on a stream of its own.
std::string zlib_stored(const std::string& plain) {
    z_stream zs{};
    // A negative window size asks zlib for raw deflate data without header or trailer, which is
    // the form a piece must have to be joined with others.
    EXPECT_EQ(deflateInit2(&zs, Z_NO_COMPRESSION, Z_DEFLATED, -9, 1, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound allows for a stream finished in one call; the extra 16 bytes leave room for the
    // empty block that a sync flush appends.
    std::string out(deflateBound(&zs, static_cast<uLong>(plain.size())) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_NE(deflate(&zs, Z_SYNC_FLUSH), Z_STREAM_ERROR);
    // Unread input would mean that the output is cut short, and the comparison would then be
    // against an incomplete text.
    EXPECT_EQ(zs.avail_in, 0u);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
}

// A small piece sent as it is is written without a zlib stream: the very bytes zlib makes.
TEST(GzipKit, StoredPiecesAreTheBytesZlibMakes) {
    // 65535 is the most that one stored block can hold, as its length field has 16 bits. 255 and
    // 256 lie on both sides of the point where that length needs its second byte.
    for (const std::size_t size : {0u, 1u, 2u, 255u, 256u, 506u, 507u, 1024u, 4096u, 65535u}) {
        SCOPED_TRACE(size);
        const std::string plain = noise(size, static_cast<unsigned>(size));
        const gz::Piece piece = gz::deflate_piece(plain, false, gz::Effort::stored);
        EXPECT_EQ(piece.deflated, zlib_stored(plain));
        // The stored piece is not final, so a closing piece is needed before join() accepts the
        // body.
        const gz::Piece end = gz::deflate_piece("}", true);
        EXPECT_EQ(gz::decompress(gz::join({&piece, &end}), 1 << 20), plain + "}");
    }
}

TEST(GzipKit, ABodyMustEndWithItsFinalPieceOnly) {
    // One piece of each kind is enough to break every rule: no final piece, a final piece before
    // the end, no piece at all, and for join_around a final head or an end that is not final.
    const gz::Piece open = gz::deflate_piece("a", false), last = gz::deflate_piece("b", true);
    EXPECT_THROW(gz::join({&open}), std::invalid_argument);
    EXPECT_THROW(gz::join({&last, &last}), std::invalid_argument);
    EXPECT_THROW(gz::join({}), std::invalid_argument);
    EXPECT_THROW(gz::join_around(last, last), std::invalid_argument);
    EXPECT_THROW(gz::join_around(open, open), std::invalid_argument);
}

TEST(GzipKit, DecompressRefusesWhatIsNotOneWholeMember) {
    const std::string plain = json_rows(500);
    const std::string good = gz::compress(plain);
    std::string bad_crc = good;
    // A gzip member ends with four checksum bytes and four length bytes, so the sixth byte from
    // the end lies in the checksum. The data and the length stay correct.
    bad_crc[bad_crc.size() - 6] ^= 0x40;
    struct Case {
        const char* name;
        std::string body;
        std::size_t max;
    } cases[] = {
        {"cut short", good.substr(0, good.size() / 2), 1 << 20},
        {"without its trailer", good.substr(0, good.size() - 8), 1 << 20},
        {"wrong checksum", bad_crc, 1 << 20},
        {"bytes after the member", good + "x", 1 << 20},
        {"larger than allowed", good, plain.size() - 1},
        {"not gzip", plain, 1 << 20},
        {"empty", "", 1 << 20},
    };
    for (const auto& c : cases) EXPECT_FALSE(gz::decompress(c.body, c.max)) << c.name;
    // The limit is inclusive: exactly the plain size passes, while one byte less was refused
    // above.
    EXPECT_EQ(gz::decompress(good, plain.size()), plain);
}

TEST(GzipKit, EachThreadCompressesWithItsOwnStream) {
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed, and the counts are read after
    // join().
    std::vector<int> wrong(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 40; ++i) {
                const std::string head = noise(100 + i, t * 100 + i), end = json_rows(20 + t + i);
                // The thread number mixes the efforts: thread 0 uses per_reply for both pieces,
                // thread 1 stored and then kept. Switching between settings and lengths would show
                // any state carried over from one piece to the next.
                const gz::Piece h = gz::deflate_piece(head, false, t % 3 ? gz::Effort::stored : gz::Effort::per_reply);
                const gz::Piece e = gz::deflate_piece(end, true, t % 2 ? gz::Effort::kept : gz::Effort::per_reply);
                if (gz::decompress(gz::join({&h, &e}), 1 << 20) != head + end) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
