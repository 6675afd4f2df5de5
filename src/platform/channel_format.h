#pragma once

#include <cstddef>
#include <cstdint>

// The wire between the web-process extension and the shell: one WebKitUserMessage per call.
//
// Call, named "qm-invoke":
//   (s name, b is_bytes, s json, ay inline, h fd, t size, a{ss} headers, h header_fd, t
//   header_size) named arguments travel as JSON text; bytes travel inline below kInlineLimit,
//   otherwise as a sealed memfd (fd index into the message's descriptor list, -1 when none) of
//   `size` bytes. JSON text of kInlineLimit bytes or more travels in such a memfd too (is_bytes
//   false, json empty). The bytes of a file write may instead travel unsealed, in a memfd of at
//   least `size` bytes that the web process keeps for later writes: the shell only copies them into
//   the file. Headers of kInlineLimit bytes or more together travel as the serialized a{ss} in a
//   sealed memfd of `header_size` bytes (header_fd its index, -1 when none; the a{ss} then empty).
// Reply: (u kind, s text, ay inline, h fd, t size)
//   kind kReplyJson carries JSON text, kReplyBytes carries bytes like a call, kReplyError the
//   command's error string.
// Outside page, named "qm-outside-page": (s address), no reply. The web process refused a
// main-frame
//   load of an outside address in a suite view before it was sent.
namespace platform::channel {

inline constexpr const char* kInvokeMessage = "qm-invoke";
inline constexpr const char* kCallSignature = "(sbsayhta{ss}ht)";
inline constexpr const char* kReplySignature = "(usayht)";
inline constexpr const char* kOutsidePageMessage = "qm-outside-page";
// Shell to page, named "qm-flow": no parameters; the extension replies at once, which tells the
// shell the web process has taken every message sent before it.
inline constexpr const char* kFlowMessage = "qm-flow";

// The command whose large bytes travel in the web process's kept buffers.
inline constexpr const char* kWriteFileCommand = "qm_write_file";
// At most this many kept buffers per web process, together at most kViewTransferBudget bytes
// (defined below): a page writing its files again and again reuses memory it already has,
// while one that wrote once holds no more than one budget's worth.
inline constexpr std::size_t kKeptWriteBuffers = 8;

inline constexpr std::uint32_t kReplyJson = 0;
inline constexpr std::uint32_t kReplyBytes = 1;
inline constexpr std::uint32_t kReplyError = 2;

// Below this many bytes a copy into the message is cheaper than a memfd.
inline constexpr std::size_t kInlineLimit = 64 * 1024;

// Refusals of the channel itself, the same on both sides.
inline constexpr const char* kTransferNotPassedText = "bytes: the transfer could not be passed: ";
inline constexpr const char* kShortTransferText = "bytes: unsealed or short transfer";
inline constexpr const char* kIllFormedUtf16Text = "invalid text: not well-formed UTF-16";
inline constexpr const char* kIllFormedUtf8Text = "invalid text: not valid UTF-8";
inline constexpr const char* kBufferChangedText =
    "bytes: the buffer was detached or resized while the call waited";

// The bytes of large transfers that one view may have in flight in each direction: the page's
// byte arguments, held in the web process, and the shell's answers built from files. Large enough
// that a page's usual files (tens of MiB) never wait for one another; small enough that many
// transfers at once (a page writing one buffer to twenty files) cost a few hundred MiB, not
// gigabytes. A single transfer past it, up to the transfer limit, runs alone.
inline constexpr std::uint64_t kViewTransferBudget = std::uint64_t{256} << 20;

}  // namespace platform::channel
