// The WeChat bot login: the iLink service's QR code and its status, and the QR picture.
#include <fmt/format.h>
#include <qrcodegen.hpp>
#include <spdlog/spdlog.h>

#include <cmath>

#include "channels/internal.hpp"
#include "core/base64.hpp"
#include "core/http_client.hpp"
#include "core/url.hpp"

namespace kestrimon::channels {
namespace {

using async::Task;

// Holds its query already, since join_url only appends the text to the base address.
constexpr const char* kQrPath = "/ilink/bot/get_bot_qrcode?bot_type=3";
// Ends at the equals sign so that the encoded QR code value can be appended directly.
constexpr const char* kStatusPath = "/ilink/bot/get_qrcode_status?qrcode=";

// The status travels with the body because callers log it. An error status with a JSON body still
// counts as an answer.
struct IlinkAnswer {
  long status = 0;
  json body;
};

// One GET to the iLink service: a failure before the answer's head and one while reading or
// parsing its body are told apart; the status code is not examined.
Task<Result<IlinkAnswer>> ilink_get(Settings settings, std::string url) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = settings.weixin_timeout;
  request.max_body = settings.answer_limit;
  request.follow_redirects = true;  // to https only (the client's rule)
  auto exchange = co_await http::fetch_exchange(std::move(request));
  // Tested before the plain error check, which would otherwise catch this case too and report it
  // as a parsing failure.
  if (exchange.error && !exchange.head_received) co_return fail("请求微信接口失败: " + *exchange.error);
  if (exchange.error) co_return fail("解析响应失败: " + *exchange.error);
  auto parsed = parse_untrusted_json(exchange.response.body);
  if (!parsed) co_return fail("解析响应失败: " + parsed.error());
  co_return IlinkAnswer{exchange.response.status, std::move(*parsed)};
}

}  // namespace

bool is_zero_integer(const json& value) {
  // An unsigned value above the signed range wraps to a negative number here, never to 0, so the
  // comparison stays correct for it. The fraction 0.0 is no integer and gives false.
  if (value.is_number_integer()) return value.get<int64_t>() == 0;  // unsigned too
  return false;
}

Result<std::string> qr_svg_document(std::string_view content, int* modules) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  // Starts empty because the code can only be built inside the try block, while its size and
  // modules are read after it.
  std::optional<QrCode> qr;
  try {
    // makeSegments expects a C string, and a string_view need not end in a zero byte.
    const std::string text(content);
    std::vector<QrSegment> segments;
    // A zero byte would end the C string early and drop the rest of the content, so such content
    // is encoded as raw bytes with its full length.
    if (text.find('\0') == std::string::npos) {
      segments = QrSegment::makeSegments(text.c_str());
    } else {
      segments.push_back(QrSegment::makeBytes(std::vector<uint8_t>(text.begin(), text.end())));
    }
    // Level M exactly: the encoder would otherwise raise the level when the version allows it.
    qr.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1,
                                      false));
  } catch (const std::exception& e) {
    // Content too long for the largest version at this level ends here, as the encoder throws.
    return fail(std::string("生成二维码失败: ") + e.what());
  }
  const int n = qr->getSize();
  // Set only on success; after a failure the caller's variable keeps its old value.
  if (modules) *modules = n;
  // The quiet zone of four modules on each side makes the picture n + 8 modules wide. Rounding up
  // keeps it at 200 units or more with whole-number modules: n = 21 gives 200 / 29, rounded up to
  // 7, and a size of 203.
  const int u = std::max(1, static_cast<int>(std::ceil(200.0 / (n + 8))));
  const int size = (n + 8) * u;
  std::string path;
  // Each dark module adds one closed square to a single path. With 7 units per module, the module
  // at 0,0 is shifted by the quiet zone and becomes "M28 28h7v7h-7z".
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (qr->getModule(x, y)) path += fmt::format("M{} {}h{}v{}h-{}z", (x + 4) * u, (y + 4) * u, u, u, u);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
      "<path fill=\"#000000\" d=\"{1}\"/></svg>\n",
      size, path);
}

Result<std::string> render_qr_svg(std::string_view content) {
  auto svg = qr_svg_document(content);
  if (!svg) return fail(svg.error());
  return "data:image/svg+xml;base64," + base64::encode(base64::bytes_of(*svg));
}

// Passes the service's answer through and adds a picture where it can. Only a failed request or an
// unreadable body is a failure; a non-zero "ret" is left for the caller to judge.
Task<Result<json>> get_weixin_qrcode(Settings settings) {
  auto answer = co_await ilink_get(settings, join_url(settings.weixin_base_url, kQrPath));
  if (!answer) co_return fail(answer.error());
  spdlog::info("[Weixin] get_weixin_qrcode response: status={}", http_status_text(answer->status));
  json& body = answer->body;
  if (!body.is_object()) co_return std::move(body);
  auto content = body.find("qrcode_img_content");
  auto ret = body.find("ret");
  // Each iterator is compared with the end before it is read, and a picture is drawn only for a
  // non-empty text with "ret" equal to 0.
  if (content == body.end() || !content->is_string() || content->get_ref<const std::string&>().empty() ||
      ret == body.end() || !is_zero_integer(*ret))
    co_return std::move(body);
  auto image = render_qr_svg(content->get_ref<const std::string&>());
  // The answer remains usable without the picture, so a drawing error is logged and the body
  // returned without "qrcode_img_base64".
  if (!image) {
    spdlog::warn("[Weixin] 生成二维码图片失败: {}", image.error());
    co_return std::move(body);
  }
  body["qrcode_img_base64"] = std::move(*image);
  spdlog::info("[Weixin] 二维码图片已生成并转为 base64");
  co_return std::move(body);
}

Task<Result<json>> get_weixin_qrcode_status(Settings settings, std::string qrcode) {
  // The value comes from the caller and may hold characters such as "&" or "#", which would change
  // the query if they were not encoded.
  auto answer =
      co_await ilink_get(settings, join_url(settings.weixin_base_url, kStatusPath + url::percent_encode(qrcode)));
  if (!answer) co_return fail(answer.error());
  // A copy, so that removing the token affects only the log line; the body returned below still
  // carries it for the later save.
  json shown = answer->body;
  if (shown.is_object()) shown.erase("bot_token");  // the bot's secret never reaches the log
  spdlog::info("[Weixin] get_weixin_qrcode_status response: status={}, body={}", http_status_text(answer->status),
               dump_compact(shown));
  co_return std::move(answer->body);
}

}  // namespace kestrimon::channels
