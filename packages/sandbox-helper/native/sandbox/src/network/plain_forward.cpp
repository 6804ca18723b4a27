#include "network/plain_forward.h"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "network/admission.h"
#include "network/http1_message.h"
#include "network/tunnel.h"
#include "network/wake_signal.h"

namespace sandbox::network {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Ends what is under way on the upstream connection: its reads and writes fail at once.
void cut(tcp::socket& upstream) {
  boost::system::error_code ignored;
  upstream.shutdown(tcp::socket::shutdown_both, ignored);
  upstream.cancel(ignored);
}

// The body and the answer of one admitted, connected request, side by side.
class Exchange {
 public:
  Exchange(const ProxyContext& context, PlainClient& client, ClientWatch& watch, tcp::socket& upstream,
           bool head_request, asio::any_io_executor executor)
      : context_(context),
        client_(client),
        watch_(watch),
        upstream_(upstream),
        exchange_(upstream, *context.head_budget),
        head_request_(head_request),
        upload_ended_(std::move(executor)) {}

  asio::awaitable<void> run(ForwardRequest forward) {
    auto hec = co_await exchange_.send_head(std::move(forward), client_.upload_framing());
    client_.head_forwarded();
    if (hec) co_return co_await client_.refuse(bad_request_response(exchange_error_text(hec)));
    co_await (upload_then_watch() && answer());
    if (answer_began_ || watch_.gone() || client_.answer_started()) co_return;
    if (upload_fault_) co_return co_await client_.refuse(bad_request_response(*upload_fault_));
    // Made apart from the await: g++ 12 destroys a temporary of a conditional inside an await twice.
    PlainResponse refusal = busy_ ? busy_response() : bad_request_response(failure_);
    co_await client_.refuse(refusal);
  }

 private:
  asio::awaitable<void> send_upload() {
    for (;;) {
      UploadPiece piece = co_await client_.next_upload();
      if (piece.client_fault) {
        // The client broke its body off, or framed it badly: the upstream must not wait for the rest.
        cut(upstream_);
        upload_fault_ = std::move(piece.client_fault);
        co_return;
      }
      if (!piece.bytes.empty()) {
        if (co_await exchange_.send_piece(piece.bytes)) co_return;
        client_.upload_forwarded(piece.bytes.size());
      }
      if (piece.end) break;
    }
    if (co_await exchange_.send_end(client_.upload_trailers())) co_return;
    upload_done_ = true;
    client_.upload_ended();
  }

  asio::awaitable<void> upload_then_watch() {
    co_await send_upload();
    upload_ended_.notify();
    upload_over_ = true;
    if (!upload_done_ || answer_over_) co_return;
    // The whole request has gone upstream. While the answer is awaited and passed on, only the client's doings
    // matter: its end of stream is passed on (a closed client looks half-closed until something is sent to it),
    // as a tunnel passes it on, for the upstream may still answer, or end too; and a client that leaves, or
    // whose exchange stands still after its end, ends the exchange upstream too, instead of both connections
    // waiting on a silent upstream for ever.
    if (watch_.ended()) pass_end_on();
    watch_.on_end([this] { pass_end_on(); });
    // Ended by the answer's end (stop_watching), or by the client.
    bool gone = co_await watch_.until_gone(&exchange_.moved());
    watch_.on_end({});
    if (gone && !answer_over_) cut(upstream_);
  }

  void pass_end_on() {
    boost::system::error_code ignored;
    upstream_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> answer() {
    UpstreamExchange::InterimHandler pass_interim = [this](const ResponseHead& head) {
      return client_.pass_interim(head);
    };
    auto final_head = co_await exchange_.read_final_head(head_request_, &pass_interim);
    if (final_head.failure == UpstreamExchange::FinalHead::Failure::None) {
      std::string refusal;
      AnswerEnd end = co_await client_.answer(exchange_, std::move(final_head.head), refusal);
      if (end == AnswerEnd::Refused) {
        failure_ = std::move(refusal);
      } else {
        answer_began_ = true;
        whole_ = end == AnswerEnd::Whole;
      }
    } else {
      busy_ = final_head.failure == UpstreamExchange::FinalHead::Failure::Busy;
      failure_ = std::move(final_head.error);
    }
    answer_over_ = true;
    watch_.stop_watching();
    if (upload_over_) co_return;
    if (!whole_ || !client_.upload_outlives_answer()) {
      // Nothing more goes upstream: the answer is over, or will never come.
      client_.stop_upload();
      cut(upstream_);
      co_return;
    }
    // The client may still send the rest of its body (it ends or resets its stream itself); it goes upstream
    // while the upstream takes it.
    std::uint64_t last = exchange_.moved();
    while (!upload_over_) {
      if (co_await upload_ended_.wait_for(context_.quiet_after_client_end) || upload_over_) continue;
      if (exchange_.moved() == last) {
        cut(upstream_);
        co_return;
      }
      last = exchange_.moved();
    }
  }

  const ProxyContext& context_;
  PlainClient& client_;
  ClientWatch& watch_;
  tcp::socket& upstream_;
  UpstreamExchange exchange_;
  const bool head_request_;
  WakeSignal upload_ended_;

  bool upload_done_ = false;  // the whole body and its end have gone upstream
  bool upload_over_ = false;  // the upload has stopped, whole or not
  std::optional<std::string> upload_fault_;
  bool answer_over_ = false;
  bool answer_began_ = false;  // the front end took a final answer over
  bool whole_ = false;
  bool busy_ = false;
  std::string failure_;  // why no answer began
};

}  // namespace

asio::awaitable<void> forward_plain_request(const ProxyContext& context, RequestHead head, PlainClient& client) {
  const bool head_request = head.method == "HEAD";
  ClientWatch watch(client.events(), context.quiet_after_client_end, co_await asio::this_coro::executor);
  // A client that leaves during the lookup gets no decision record, as one that leaves before its request.
  auto admission = co_await watch.during(
      admit(context, AdmissionRequest::plain(std::move(head)), watch.gone_flag(), watch.lookup_ticket()));
  if (!admission) co_return;
  if (const auto* refusal = std::get_if<Refusal>(&*admission)) co_return co_await client.refuse(refusal->response);
  auto* admitted = std::get_if<Admitted>(&*admission);
  if (!admitted) co_return;

  auto connected = co_await watch.during(connect_to_addresses(admitted->addresses, admitted->destination.port));
  if (!connected) co_return;
  if (!connected->socket) {
    co_return co_await client.refuse(bad_request_response("error trying to connect: " + connected->error));
  }
  tcp::socket upstream = std::move(*connected->socket);
  client.attach_upstream(&upstream);
  {
    Exchange exchange(context, client, watch, upstream, head_request, co_await asio::this_coro::executor);
    ForwardRequest forward = std::move(*admitted->forward);
    admission.reset();
    co_await exchange.run(std::move(forward));
  }
  client.attach_upstream(nullptr);
}

}  // namespace sandbox::network
