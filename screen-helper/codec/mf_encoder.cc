/*
 * Encodes pictures to H.264 on two paths with the same shape: software through x264, hardware
 * through libavcodec's h264_vaapi on a VA-API surface. Each encoder converts the caller's picture
 * to NV12 in its own scratch buffer and stamps it with a running time in 100 ns ticks before
 * encoding it. Before each picture, reopen_if_resized compares the picture's even size with the
 * encoder's. On a change it opens a fresh encoder on the same path, swaps state with it and forces
 * a key frame. open_encoder picks the path and returns either encoder behind the common Encoder
 * interface.
 */
#include "screen-helper/codec/mf_encoder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

extern "C" {
#include <x264.h>

#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <libavutil/opt.h>
#include <va/va.h>
}

#include "base/log.h"
#include "screen-helper/codec/av_log.h"
#include "screen-helper/codec/convert.h"

namespace codec::mf {
namespace {

constexpr const char* kNoSoftware = "no hay codificador H.264 de Media Foundation";
constexpr const char* kNoHardware = "no hay codificador H.264 por hardware";
// Both x264's time base and libavcodec's time_base are set to this tick, so the stamped pts pass
// through unscaled.
constexpr std::int64_t kTicksPerSecond = 10'000'000;  // sample times are in 100 ns units

std::shared_ptr<spdlog::logger> logger() { return base::log::get("vokra_screen::codec::mf"); }

void log_opened(std::string_view friendly, std::string_view name) {
  logger()->info("códec del sistema: {} ({})", friendly, name);
}

// Log callback given to x264 through pf_log. Lower x264 levels are more severe, so they map down
// the scale, and anything above info goes to debug.
void x264_to_logger(void*, int level, const char* fmt, std::va_list args) {
  static const auto log = base::log::get("x264");
  const auto l = level <= X264_LOG_ERROR     ? spdlog::level::err
                 : level <= X264_LOG_WARNING ? spdlog::level::warn
                 : level <= X264_LOG_INFO    ? spdlog::level::info
                                             : spdlog::level::debug;
  // Messages at filtered levels return before any formatting is done.
  if (!log->should_log(l)) return;
  char line[1024];
  std::vsnprintf(line, sizeof line, fmt, args);
  // x264 ends its messages with a line break; trailing CR and LF are stripped because the logger
  // ends each record itself.
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  log->log(l, "{}", text);
}

// Clears the low bit of each side: 1921×1081 becomes 1920×1080, and a side of 1 becomes 0, which
// SoftwareEncoder::open then refuses.
EncodeParams even(EncodeParams p) {
  p.width &= ~1u;
  p.height &= ~1u;
  return p;
}

// x264 opens each stream with an SEI of unregistered user data holding its version and every
// option it was given: nothing a peer needs, and readers show it as a side record of the first
// picture. It is left out of the access unit.
bool is_x264_banner(const x264_nal_t& nal) {
  // Under 6 bytes there is no room for a 4-byte start code, the NAL header and a payload type, so
  // nothing is read.
  if (nal.i_type != NAL_SEI || nal.i_payload < 6) return false;
  const std::uint8_t* p = nal.p_payload;
  // An Annex B start code is 00 00 01 or 00 00 00 01, and a 1 at index 2 marks the short form. The
  // byte at `start` is the NAL header, so start + 1 is the first SEI payload type.
  const int start = p[2] == 1 ? 3 : 4;  // the start code
  return nal.i_payload > start + 1 && p[start + 1] == 5;  // payload type 5: user data unregistered
}

// Re-opens `self` (an encoder of either path) when the picture's even size differs from the one
// it encodes: the new encoder takes its place and the old one is released. True when it did;
// a failed re-opening leaves `self` as it was.
template <class E>
base::Result<bool> reopen_if_resized(E& self, EncodeParams& params, const VideoImage& image) {
  // A picture of 1921×1081 against an encoder at 1920×1080 counts as no change.
  const std::uint32_t w = image.width & ~1u, h = image.height & ~1u;
  if (w == params.width && h == params.height) return false;
  EncodeParams p = params;
  p.width = w;
  p.height = h;
  // The new encoder opens before `self` is touched, so on failure the current encoder and its
  // params stay in use.
  auto fresh = E::open(p);
  if (!fresh) return base::fail(std::move(fresh).error());
  // Callers pass self's own params_ as `params`, so after the swap it holds the new size. The
  // fresh encoder's sample time starts again at 0, and `fresh` now carries the old x264 or libav
  // state out of scope.
  self.swap(**fresh);  // the old encoder goes with `fresh`
  return true;
}

// Frame rate floored at 1, integer division: 30 fps gives 333,333 ticks, and 0 fps gives
// 10,000,000.
std::int64_t duration_of(std::uint32_t fps) { return kTicksPerSecond / std::max<std::uint32_t>(fps, 1); }

// Clamped to 1…2,147,483, so the value fits int and a later ×1000 cannot overflow int. A rate of 0
// becomes 1.
int kbps_int(std::uint32_t kbps) { return static_cast<int>(std::clamp<std::uint32_t>(kbps, 1, INT_MAX / 1000)); }

}  // namespace

// Lower-cases each byte through unsigned char, as std::tolower requires, then tests vendor words
// as substrings in a fixed order. A name holding words of two groups takes the earlier group's
// name; a name matching none is mf-hw.
std::string hardware_name(std::string_view friendly) {
  std::string lower(friendly);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("quick sync") || has("intel")) return "mf-qsv";
  if (has("nvidia") || has("nvenc")) return "mf-nvenc";
  if (has("amd") || has("amf")) return "mf-amf";
  return "mf-hw";
}

// --- Software path: x264 ---

bool x264_settings(const EncodeParams& params, x264_param_t* out) {
  // Starts from the veryfast preset with zerolatency tuning, then overrides size, NV12 input,
  // timing, rate control and stream shape. A failed preset returns before anything else is set.
  x264_param_t& p = *out;
  if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0) return false;
  p.pf_log = x264_to_logger;
  p.i_log_level = X264_LOG_WARNING;
  p.i_csp = X264_CSP_NV12;
  p.i_width = static_cast<int>(params.width);
  p.i_height = static_cast<int>(params.height);
  p.i_fps_num = std::max<std::uint32_t>(params.fps, 1);
  p.i_fps_den = 1;
  // A time base of 1/10,000,000 s matches the ticks in in.i_pts; the fps pair is the nominal rate
  // rate control plans with.
  p.i_timebase_num = 1;
  p.i_timebase_den = static_cast<std::uint32_t>(kTicksPerSecond);
  p.rc.i_rc_method = X264_RC_ABR;
  // Bit rate, VBV rate and a one-second VBV buffer all at the target: x264's constant bit rate.
  p.rc.i_bitrate = p.rc.i_vbv_max_bitrate = p.rc.i_vbv_buffer_size = kbps_int(params.kbps);
  p.i_bframe = 0;
  // With no periodic key frames and scene-cut detection off, IDRs come only from the first picture
  // and from pictures typed X264_TYPE_IDR.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_scenecut_threshold = 0;
  // Parameter sets are repeated before each key frame, and every NAL unit carries an Annex B start
  // code, so each IDR unit decodes on its own.
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  // The pictures are BT.709 limited range; said in the stream, so that a decoder that is not
  // ours (which would assume BT.601 for a stream of this size) shows the right colours.
  p.vui.i_colorprim = 1;
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  p.vui.b_fullrange = 0;
  // The profile is applied last, after every field it checks; false when x264 rejects the settings
  // for Main.
  p.i_threads = X264_THREADS_AUTO;
  return x264_param_apply_profile(&p, "main") >= 0;
}

base::Result<std::unique_ptr<SoftwareEncoder>> SoftwareEncoder::open(const EncodeParams& given) {
  const EncodeParams params = even(given);
  // x264 refuses an empty picture but leaks what it set up for it.
  if (params.width == 0 || params.height == 0) return base::fail(base::Error(kNoSoftware));
  x264_param_t p;
  // x264 owns the texts the settings duplicated only once an encoder opened; until then they
  // are ours to release.
  if (!x264_settings(params, &p)) {
    x264_param_cleanup(&p);
    return base::fail(base::Error(kNoSoftware));
  }
  x264_t* x = x264_encoder_open(&p);
  if (!x) {
    x264_param_cleanup(&p);
    return base::fail(base::Error(kNoSoftware));
  }
  // The constructor is private, so plain new stands in for make_unique.
  std::unique_ptr<SoftwareEncoder> enc(new SoftwareEncoder());
  enc->x264_ = x;
  enc->params_ = params;
  enc->frame_duration_ = duration_of(params.fps);
  log_opened("x264", "mf-sw");
  return enc;
}

SoftwareEncoder::~SoftwareEncoder() {
  if (x264_) x264_encoder_close(x264_);
}

void SoftwareEncoder::swap(SoftwareEncoder& o) noexcept {
  std::swap(x264_, o.x264_);
  std::swap(params_, o.params_);
  std::swap(next_sample_time_, o.next_sample_time_);
  std::swap(frame_duration_, o.frame_duration_);
  std::swap(scratch_, o.scratch_);
}

base::Result<std::optional<EncodedFrame>> SoftwareEncoder::encode_frame(const VideoImage& image, bool force_key) {
  // A re-opening resets the sample time and forces an IDR.
  auto reopened = reopen_if_resized(*this, params_, image);
  if (!reopened) return base::fail(std::move(reopened).error());
  force_key = force_key || *reopened;
  const std::uint32_t w = params_.width, h = params_.height;
  // scratch_ ends up as w×h luma bytes followed by w×h/2 bytes of interleaved Cb,Cr. For 1920×1080
  // the chroma starts at byte 2,073,600.
  if (auto done = convert::to_nv12_parallel(image, scratch_, workers_); !done) return base::fail(std::move(done).error());

  // x264 reads the planes in place from scratch_ during the call; `out` receives the coded
  // picture's key-frame flag.
  x264_picture_t in, out;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  in.img.plane[0] = scratch_.data();
  in.img.i_stride[0] = static_cast<int>(w);
  in.img.plane[1] = scratch_.data() + std::size_t{w} * h;
  in.img.i_stride[1] = static_cast<int>(w);
  in.i_pts = next_sample_time_;
  // Time advances one frame duration per picture regardless of the wall clock: 0, 333,333, 666,666
  // at 30 fps.
  next_sample_time_ += frame_duration_;
  in.i_type = force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;

  x264_nal_t* nals = nullptr;
  int count = 0;
  // Returns the total byte count of the NAL units, or a negative value. The NAL payloads live in
  // x264's memory and are copied out before the next call.
  const int size = x264_encoder_encode(x264_, &nals, &count, &in, &out);
  if (size < 0) return base::fail(base::Error("x264_encoder_encode"));
  // No output yet gives no frame rather than an empty one.
  if (size == 0) return std::nullopt;
  EncodedFrame frame;
  // Reserving the full size covers the case where no banner is dropped.
  frame.data.reserve(static_cast<std::size_t>(size));
  for (int i = 0; i < count; ++i) {
    if (is_x264_banner(nals[i])) continue;
    frame.data.insert(frame.data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  }
  frame.key = out.b_keyframe != 0;
  return frame;
}

// Reads the running parameters back, sets all three rate fields together so the constant-rate
// shape holds, and reconfigures the live encoder. params_.kbps keeps the rate for a later
// re-opening.
void SoftwareEncoder::set_bitrate(std::uint32_t kbps) {
  params_.kbps = kbps;
  x264_param_t p;
  x264_encoder_parameters(x264_, &p);
  p.rc.i_bitrate = p.rc.i_vbv_max_bitrate = p.rc.i_vbv_buffer_size = kbps_int(kbps);
  x264_encoder_reconfig(x264_, &p);
}

// --- Hardware path: VA-API ---

base::Result<std::unique_ptr<HardwareEncoder>> HardwareEncoder::open(const EncodeParams& given) {
  route_av_log();
  // Every failure becomes kNoHardware with libav's or the step's text as its cause.
  const auto hw_error = [](base::Error cause) { return base::fail(base::Error(kNoHardware).with_cause(std::move(cause))); };
  const EncodeParams params = even(given);
  // An unset or empty variable picks the default render node.
  const char* node = std::getenv(kVaapiDeviceVariable);
  if (!node || !*node) node = kDefaultVaapiDevice;

  // The encoder object is built first, so every early return below frees, through its destructor,
  // whatever was already allocated.
  std::unique_ptr<HardwareEncoder> enc(new HardwareEncoder());
  enc->params_ = params;
  enc->frame_duration_ = duration_of(params.fps);
  if (const int rc = av_hwdevice_ctx_create(&enc->device_, AV_HWDEVICE_TYPE_VAAPI, node, nullptr, 0); rc < 0) {
    return hw_error(av_error_text(rc));
  }
  // On VA-API the device's hwctx is an AVVAAPIDeviceContext. Its display yields the driver's
  // vendor string, which names the encoder; a null string falls back to "?".
  const auto* device = reinterpret_cast<const AVHWDeviceContext*>(enc->device_->data);
  const auto* va = static_cast<const AVVAAPIDeviceContext*>(device->hwctx);
  const char* vendor = vaQueryVendorString(va->display);
  const std::string friendly = vendor ? vendor : "?";

  const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
  if (!codec) return hw_error(base::Error("h264_vaapi"));
  enc->ctx_ = avcodec_alloc_context3(codec);
  enc->upload_ = av_frame_alloc();
  enc->packet_ = av_packet_alloc();
  enc->frames_ = av_hwframe_ctx_alloc(enc->device_);
  // The four allocations are checked together, and any null is reported as out of memory.
  if (!enc->ctx_ || !enc->upload_ || !enc->packet_ || !enc->frames_) return hw_error(av_error_text(AVERROR(ENOMEM)));

  auto* frames = reinterpret_cast<AVHWFramesContext*>(enc->frames_->data);
  // A pool of VA-API surfaces holding NV12 at the even size, 8 of them allocated up front; each
  // picture takes one.
  frames->format = AV_PIX_FMT_VAAPI;
  frames->sw_format = AV_PIX_FMT_NV12;
  frames->width = static_cast<int>(params.width);
  frames->height = static_cast<int>(params.height);
  frames->initial_pool_size = 8;
  if (const int rc = av_hwframe_ctx_init(enc->frames_); rc < 0) return hw_error(av_error_text(rc));

  AVCodecContext* c = enc->ctx_;
  c->width = static_cast<int>(params.width);
  c->height = static_cast<int>(params.height);
  c->time_base = AVRational{1, static_cast<int>(kTicksPerSecond)};
  c->framerate = AVRational{static_cast<int>(std::max<std::uint32_t>(params.fps, 1)), 1};
  c->pix_fmt = AV_PIX_FMT_VAAPI;
  // Target and maximum rate are equal, with a one-second buffer and CBR mode: 800 kbps gives
  // 800,000 b/s for all three.
  c->bit_rate = c->rc_max_rate = std::int64_t{kbps_int(params.kbps)} * 1000;
  c->rc_buffer_size = static_cast<int>(c->bit_rate);
  c->max_b_frames = 0;
  c->gop_size = INT_MAX;  // key frames only at the start and when forced
  c->profile = FF_PROFILE_H264_MAIN;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  av_opt_set(c->priv_data, "rc_mode", "CBR", 0);
  // The codec context holds its own reference to the surface pool.
  c->hw_frames_ctx = av_buffer_ref(enc->frames_);
  if (!c->hw_frames_ctx) return hw_error(av_error_text(AVERROR(ENOMEM)));
  if (const int rc = avcodec_open2(c, codec, nullptr); rc < 0) return hw_error(av_error_text(rc));

  enc->name_ = hardware_name(friendly);
  log_opened(friendly, enc->name_);
  return enc;
}

HardwareEncoder::~HardwareEncoder() {
  // The codec context, which refers to the surface pool, is freed before the pool and the device.
  av_packet_free(&packet_);
  av_frame_free(&upload_);
  avcodec_free_context(&ctx_);
  av_buffer_unref(&frames_);
  av_buffer_unref(&device_);
}

void HardwareEncoder::swap(HardwareEncoder& o) noexcept {
  std::swap(name_, o.name_);
  std::swap(device_, o.device_);
  std::swap(frames_, o.frames_);
  std::swap(ctx_, o.ctx_);
  std::swap(upload_, o.upload_);
  std::swap(packet_, o.packet_);
  std::swap(params_, o.params_);
  std::swap(next_sample_time_, o.next_sample_time_);
  std::swap(frame_duration_, o.frame_duration_);
  std::swap(scratch_, o.scratch_);
}

base::Result<std::optional<EncodedFrame>> HardwareEncoder::encode_frame(const VideoImage& image, bool force_key) {
  auto reopened = reopen_if_resized(*this, params_, image);
  if (!reopened) return base::fail(std::move(reopened).error());
  force_key = force_key || *reopened;
  const std::uint32_t w = params_.width, h = params_.height;
  if (auto done = convert::to_nv12_parallel(image, scratch_, workers_); !done) return base::fail(std::move(done).error());

  // upload_ only borrows scratch_: format, size and two plane pointers are set by hand with no
  // buffer attached, and the unref afterwards clears them.
  av_frame_unref(upload_);
  upload_->format = AV_PIX_FMT_NV12;
  upload_->width = static_cast<int>(w);
  upload_->height = static_cast<int>(h);
  upload_->data[0] = scratch_.data();
  upload_->linesize[0] = static_cast<int>(w);
  upload_->data[1] = scratch_.data() + std::size_t{w} * h;
  upload_->linesize[1] = static_cast<int>(w);

  // A fresh frame per picture takes a surface from the pool, and the transfer copies the NV12
  // bytes from upload_ into it.
  AVFrame* surface = av_frame_alloc();
  if (!surface) return base::fail(av_error_text(AVERROR(ENOMEM)));
  int rc = av_hwframe_get_buffer(frames_, surface, 0);
  if (rc >= 0) rc = av_hwframe_transfer_data(surface, upload_, 0);
  // Time advances only once the upload succeeded, so a failed transfer leaves no gap in the
  // stamps.
  if (rc >= 0) {
    surface->pts = next_sample_time_;
    next_sample_time_ += frame_duration_;
    if (force_key) surface->pict_type = AV_PICTURE_TYPE_I;  // an I picture is sent as an IDR
    rc = avcodec_send_frame(ctx_, surface);
  }
  // Freed on every path: avcodec_send_frame took its own reference to what it sends.
  av_frame_free(&surface);
  av_frame_unref(upload_);
  if (rc < 0) return base::fail(av_error_text(rc));

  EncodedFrame frame;
  // Takes every packet ready after this picture. EAGAIN means more input is needed and EOF means
  // drained; any other error fails the call and drops the packets already gathered.
  for (;;) {
    rc = avcodec_receive_packet(ctx_, packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return base::fail(av_error_text(rc));
    frame.data.insert(frame.data.end(), packet_->data, packet_->data + packet_->size);
    // The unit is a key frame when any of its packets carries the key flag.
    frame.key = frame.key || (packet_->flags & AV_PKT_FLAG_KEY);
    av_packet_unref(packet_);
  }
  if (frame.data.empty()) return std::nullopt;
  return frame;
}

void HardwareEncoder::set_bitrate(std::uint32_t kbps) {
  // libavcodec's VA-API encoders read the rate once, when they open: the new rate takes
  // effect at the next opening, which a size change brings.
  params_.kbps = kbps;
}

// Upcasts either path's encoder to Encoder. There is no fallback: a failed path returns its own
// error.
base::Result<std::unique_ptr<Encoder>> open_encoder(const EncodeParams& params, bool software) {
  if (software) {
    auto e = SoftwareEncoder::open(params);
    if (!e) return base::fail(std::move(e).error());
    return std::unique_ptr<Encoder>(std::move(*e));
  }
  auto e = HardwareEncoder::open(params);
  if (!e) return base::fail(std::move(e).error());
  return std::unique_ptr<Encoder>(std::move(*e));
}

}  // namespace codec::mf
