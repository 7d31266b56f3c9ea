#pragma once
// What a reply becomes for the request it answers, on its way to the write: the validators
// of a file, "304 Not Modified" when the browser's copy is still good, gzip when the browser
// takes it and the body is worth it. Not a byte of a body changes: a gzip body decompresses
// to the bytes the reply would carry otherwise. Files' bytes come from those kept by identity
// (web/keptfiles.h).
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/gzipkit.h"
#include "web/httpcore.h"
#include "web/keptfiles.h"

namespace mv::http {

// Smallest body worth compressing.
inline constexpr std::size_t min_gzip_size = 1024;
// A file up to this size is read into its reply at once; a larger one is streamed, and
// compressed only when its compressed form can be kept: whatever its size (a document
// every phone reads), as long as the file fits the kept bytes' bound, it is then
// compressed once per version of the file, off the web loop.
inline constexpr std::size_t read_at_once = 256 * 1024;

// Whether an Accept-Encoding value takes gzip: a weight of 0 on it anywhere refuses it, and a
// member whose weight is malformed counts as absent.
bool accepts_gzip(std::string_view accept_encoding);
// Text types: HTML, CSS, scripts, JSON, XML, YAML, SVG, plain text.
bool compressible_type(std::string_view content_type);
// An HTTP date in the IMF-fixdate form; nothing for any other text.
std::optional<std::time_t> parse_http_date(std::string_view text);

// The end of a body that many replies share (Reply::rest), made once with what is sent of it
// compressed, at the default level: it is made again at each change of its source.
inline std::shared_ptr<const SharedEnd> shared_end(std::string text) {
    auto end = std::make_shared<SharedEnd>();
    end->text = std::move(text);
    end->deflated = std::make_shared<const gzip::Piece>(gzip::deflate_piece(end->text, true, gzip::Effort::renewed));
    return end;
}

// Makes `reply` what goes out for `request`, in place: a file reply gets its validators
// (from its identity, unless it has its own); a reply whose validators match the request's
// conditions becomes 304 (GET and HEAD only); a text reply of at least min_gzip_size that
// is not keep_plain carries "Vary: Accept-Encoding" and goes out gzip-encoded (with a weak
// ETag) when the request accepts it, its shared end as compressed once. What is left for
// the writer is text, then nothing, kept bytes or a file (streamed from its start): a small
// file is read at once, or sent from its bytes kept by identity. A file that cannot be
// opened any more becomes a 404 reply. A file to go compressed whose compressed form can be
// kept but is not yet is compressed off the loop (KeptFiles::compressed): the answer is then
// the rest of the work, to await (`reply` and `kept` staying in place until it ends).
[[nodiscard]] std::optional<boost::asio::awaitable<void>> finish_reply(const Request& request, Reply& reply,
                                                                       KeptFiles& kept);

}  // namespace mv::http
