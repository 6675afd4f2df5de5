#include "live/page/page_connections.h"

#include "commands/body_bytes.h"
#include "commands/labels.h"
#include "live/page/send_batch.h"

namespace live::page {

namespace {

// Registers the page with the window's server: the server's outbound items for it become the
// connection's events. `Opened` goes first, before the server can say anything.
LocalSink open_local_connection(const net::SessionThreadHandle& server, EventSender events) {
  events.send(event::Opened{});
  const ConnectionId server_id = server.new_connection_id();
  // Only the server's thread calls the sink; the end runs when its last copy goes.
  auto forward = std::make_shared<EventSender>(std::move(events));
  auto sink = net::sink_with_end(
      [forward](Outbound item) {
        if (auto* data = std::get_if<outbound::Data>(&item)) {
          if (!forward->send(event::Message{std::move(data->bytes)})) forward->reset();
          return;
        }
        forward->send(event::Closed{std::get<outbound::Close>(item).reason, 0});
        forward->reset();
      },
      [forward] { forward->reset(); });
  server.commands.send(
      net::command::Open{std::move(sink), std::string(kViaLocal), server_id, true});
  return LocalSink{server.commands, server_id};
}

// The local branch of an open: the window's session, started on first use, gets the page as its
// owner. The connection is registered before the sessions lock is released, so a second open of
// the window always finds the owner in place and answers busy.
std::expected<void, std::string> open_local(LiveRegistry& registry, const std::string& key,
                                            const std::string& slug, const OpenArgs& args,
                                            ConnectionId id, std::shared_ptr<EventQueue> events) {
  if (!args.app.empty() && args.app != slug)
    return std::unexpected(std::string(kAnotherAppsSession));
  // Held across the start, so that a second open or a start-from of this window waits for it.
  const std::lock_guard sessions(registry.sessions_mutex);
  if (registry.closed_windows.contains(key)) return std::unexpected(std::string(kWindowClosed));
  WindowSession& session = registry.sessions[key];
  if (session.owner) {
    const std::lock_guard connections(registry.connections_mutex);
    if (registry.connections.contains(*session.owner))
      return std::unexpected(std::string(kBusyError));
  }
  if (!session.server) {
    auto started = net::start_session_thread(
        window_server_options(registry, slug, args.schema.value_or(1)), registry.servers);
    if (!started) return std::unexpected(live_error_text(started.error()));
    session.server = std::move(*started);
    session.id = registry.new_session_id();
    session.app = slug;
  }
  session.owner = id;
  LocalSink sink = open_local_connection(*session.server, events->sender());
  const std::lock_guard connections(registry.connections_mutex);
  registry.connections.insert_or_assign(id,
                                        LiveConnection{key, std::move(events), std::move(sink)});
  return {};
}

}  // namespace

std::string live_error_text(std::string_view error) {
  return std::string(kErrorPrefix) + std::string(error);
}

net::SessionThreadOptions window_server_options(const LiveRegistry& registry, std::string_view slug,
                                                std::uint32_t schema) {
  net::SessionThreadOptions options;
  options.config.app = std::string(slug);
  options.config.max_clients = kMaxClients;
  options.config.log_limit = kLogLimit;
  options.config.schema = schema;
  options.config.auto_admit = false;
  options.config.open_gate = false;
  options.root = registry.root;
  options.bind = {registry.bind_address, 0};
  options.accept_lan = registry.accept_lan;
  return options;
}

std::expected<ConnectionId, std::string> open_connection(
    LiveRegistry& registry, std::string_view label, const OpenArgs& args,
    const boost::asio::any_io_executor& runtime) {
  // The dispatcher let only app windows of the suite through: the window's key is its label.
  const std::string key(label);
  const std::string slug = commands::slug_of_label(key).value_or("");
  // Drawn before the kind is looked at: a refused open leaves a gap in the ids.
  const ConnectionId id = registry.new_connection_id();
  auto events = EventQueue::create(runtime);

  if (args.kind == kKindLocal) {
    auto local = open_local(registry, key, slug, args, id, std::move(events));
    if (!local) return std::unexpected(std::move(local.error()));
    return id;
  }
  if (args.kind != kKindJoin) return std::unexpected(std::string(kBadKindError));
  if (!registry.start_join) return std::unexpected(std::string(kNotALiveAddress));
  auto join = registry.start_join(args.url, events->sender().sink());
  if (!join) return std::unexpected(std::move(join.error()));
  const std::lock_guard lock(registry.connections_mutex);
  registry.connections.insert_or_assign(id,
                                        LiveConnection{key, std::move(events), std::move(*join)});
  return id;
}

std::expected<void, std::string> send_batch(LiveRegistry& registry, std::string_view label,
                                            std::optional<std::string_view> id_header,
                                            const std::optional<Bytes>& body) {
  const auto id = parse_live_id_header(id_header);
  if (!id) return std::unexpected(std::string(kMissingIdError));
  if (!body) return std::unexpected(std::string(commands::kExpectedBytes));
  // Held while the whole batch is queued, so the frames of one batch stay together and in order.
  const std::lock_guard lock(registry.connections_mutex);
  const auto found = registry.connections.find(*id);
  if (found == registry.connections.end() || found->second.owner != label)
    return std::unexpected(std::string(kNoSuchConnection));
  const auto& sink = found->second.sink;
  auto walked = for_each_frame(*body, [&sink](ByteView frame) {
    if (const auto* local = std::get_if<LocalSink>(&sink)) {
      local->commands.send(
          net::command::Frame{Bytes(frame.begin(), frame.end()), local->server_id});
    } else if (const auto& join = std::get<JoinSink>(sink); join.outgoing) {
      join.outgoing(Bytes(frame.begin(), frame.end()));
    }
  });
  if (!walked) return std::unexpected(std::string(walked.error()));
  return {};
}

boost::asio::awaitable<Bytes> receive(LiveRegistry& registry, std::string label, ConnectionId id) {
  std::shared_ptr<EventQueue> events;
  {
    const std::lock_guard lock(registry.connections_mutex);
    const auto found = registry.connections.find(id);
    if (found != registry.connections.end() && found->second.owner == label)
      events = found->second.events;
  }
  if (!events) co_return gone_answer();
  co_return co_await events->receive();
}

void close_page_connection(LiveRegistry& registry, std::string_view label, ConnectionId id) {
  {
    const std::lock_guard lock(registry.connections_mutex);
    const auto found = registry.connections.find(id);
    if (found == registry.connections.end() || found->second.owner != label) return;
  }
  close_connection(registry, id);
}

}  // namespace live::page
