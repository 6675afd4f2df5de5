// The file commands as the dispatcher runs them, on the blocking pool (their rows say so): every
// file-system call (reads, writes, status, listings) blocks its thread.
#include "commands/args.h"
#include "commands/body_bytes.h"
#include "files/file_access.h"
#include "files/registration.h"
#include "platform/app.h"
#include "platform/runtime.h"
#include "util/memfd.h"

namespace files {
namespace {

// The file's bytes go from the file to the memfd in the kernel, never through this process's
// memory, so the answer costs no heap of the file's size. The memfd is filled only once the view's
// budget has room for it, so many reads at once hold a bounded amount of memory between them.
void qm_read_file(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto path = args.required<std::string>("path");
  if (!path) return request.responder.error(path.error().text);
  files::Grants& grants = app.states().get<files::Grants>();
  auto opened = files::open_file_for_read(grants, *path);
  if (!opened) return request.responder.error(opened.error());
  // Kept open only for a read that starts at once: one that waits holds no descriptor meanwhile
  // (a page could queue thousands) and opens the file again, with the same checks, in its turn.
  const std::uint64_t size = opened->size;
  auto kept = std::make_shared<files::OpenedFile>(std::move(*opened));
  platform::run_blocking_within(
      request.answer_budget, size, request.responder,
      [&grants, path = std::move(*path), kept, responder = request.responder](
          util::TransferBudget::Lease lease, bool at_once) {
        files::OpenedFile again;
        if (!at_once) {
          auto reopened = files::open_file_for_read(grants, path);
          if (!reopened) return responder.error(reopened.error());
          again = std::move(*reopened);
        }
        const int fd = at_once ? kept->fd.get() : again.fd.get();
        auto sealed = util::sealed_memfd_from_file(fd);
        if (!sealed) return responder.error(sealed.error());
        responder.sealed(std::move(sealed->first), sealed->second, std::move(lease));
      });
  kept->fd.reset();
}

void qm_write_file(platform::App& app, platform::CommandRequest& request) {
  std::optional<std::string> header;
  if (auto it = request.headers.find("x-qm-path"); it != request.headers.end()) header = it->second;
  // Bytes that came in a memfd go on to the file in the kernel; the rest as the byte argument
  // rule reads them. A memfd its web process may still change is copied only once, so the file
  // holds no more than bytes that process could have sent.
  std::shared_ptr<const util::UniqueFd> sealed;
  std::uint64_t sealed_size = 0;
  std::optional<platform::Bytes> body;
  if (auto* raw = std::get_if<platform::SealedBytes>(&request.payload)) {
    sealed = raw->fd;
    sealed_size = raw->size;
  } else if (auto* shared = std::get_if<platform::SharedBytes>(&request.payload)) {
    sealed = shared->fd;
    sealed_size = shared->size;
  } else {
    body = commands::body_bytes(std::move(request.payload));
  }
  std::optional<files::WriteContent> content;
  if (sealed)
    content = util::FdContent{sealed->get(), sealed_size};
  else if (body)
    content = files::ByteView(*body);
  auto done = files::write_file(app.states().get<files::Grants>(), header, content);
  if (done)
    request.responder.json_text("null");
  else
    request.responder.error(done.error());
}

void qm_stat(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto path = args.required<std::string>("path");
  if (!path) return request.responder.error(path.error().text);
  auto answer = files::stat_path(app.states().get<files::Grants>(), *path);
  if (answer)
    request.responder.json(*answer);
  else
    request.responder.error(answer.error());
}

void qm_list_dir(platform::App& app, platform::CommandRequest& request) {
  commands::Args args(request.name, request.payload, request.headers);
  auto path = args.required<std::string>("path");
  if (!path) return request.responder.error(path.error().text);
  auto answer = files::list_dir(app.states().get<files::Grants>(), *path);
  if (answer)
    request.responder.json(*answer);
  else
    request.responder.error(answer.error());
}

}  // namespace

void add_file_commands(commands::CommandMap& map) {
  map.emplace_back("qm_read_file", qm_read_file);
  map.emplace_back("qm_write_file", qm_write_file);
  map.emplace_back("qm_stat", qm_stat);
  map.emplace_back("qm_list_dir", qm_list_dir);
}

}  // namespace files
