/* A stand-in for the OpenH264 library, for the tests: the seven entry points, and encoder and
 * decoder objects whose first word points at a table of functions in the order of the 2.3
 * classes' virtual methods (the Itanium layout: `this` comes first), so that code calling the
 * C++ classes reaches these functions.
 *
 * Read at each call:
 *   FAKE_OH264_VERSION      "MAJOR.MINOR.REVISION", 2.5.0 by default
 *   FAKE_OH264_LAYOUT       "old" (40-byte layers) or "new" (56), by default from the version
 *   FAKE_OH264_MISSING      the name of one method left null in every object's table
 *   FAKE_OH264_FRAME_TYPES  a comma list of frame types for EncodeFrame, cycled (default 1)
 *   FAKE_OH264_PICTURE      "W,H,SY,SC": the decoder's picture, 1920,1080,1920,960 by default
 *   FAKE_OH264_LOG          a file that gets one line per parameter, option and call
 * Each EncodeFrame writes 2 layers of 2 NAL units: 00 00 00 01 65 L N C, where L and N number
 * the layer and the unit and C counts the calls of that encoder. */
#include <wels/codec_api.h>

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Slot counts of the two method tables, and the length of each NAL unit EncodeFrame writes.
   kEncoderNames and kDecoderNames must have exactly these lengths. */
enum { kEncoderSlots = 11, kDecoderSlots = 12, kNalBytes = 8 };

/* Opens and closes the log file on every line, so each line has been handed to the system when say
   returns. An unset or empty FAKE_OH264_LOG, or a file that cannot open, makes it silent. */
static void say(const char* fmt, ...) {
  const char* path = getenv("FAKE_OH264_LOG");
  if (!path || !*path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  va_list args;
  va_start(args, fmt);
  vfprintf(f, fmt, args);
  va_end(args);
  fputc('\n', f);
  fclose(f);
}

/* Only fields that sscanf reaches are replaced, so a short string keeps the remaining defaults.
   For example, "3" gives 3.5.0. */
static OpenH264Version version(void) {
  OpenH264Version v = {2, 5, 0, 0};
  const char* s = getenv("FAKE_OH264_VERSION");
  if (s && *s) sscanf(s, "%u.%u.%u", &v.uMajor, &v.uMinor, &v.uRevision);
  return v;
}

/* An explicit "old" or "new" wins, and any other value falls back to the version. For example,
   2.4.1 and 1.9.0 give the old layout, while 2.5.0 and 3.0.0 give the new one. */
static bool old_layout(void) {
  const char* s = getenv("FAKE_OH264_LAYOUT");
  if (s && strcmp(s, "old") == 0) return true;
  if (s && strcmp(s, "new") == 0) return false;
  OpenH264Version v = version();
  return v.uMajor < 2 || (v.uMajor == 2 && v.uMinor < 5);
}

/* Only clears slots: the caller copies every real pointer in first, then nulls the one slot whose
   name equals FAKE_OH264_MISSING. Unknown names change nothing, and the NULL-named slots can never
   be removed. */
static void fill_table(void** table, int slots, const char* const* names) {
  const char* missing = getenv("FAKE_OH264_MISSING");
  for (int i = 0; i < slots; ++i) {
    if (missing && names[i] && strcmp(missing, names[i]) == 0) table[i] = NULL;
  }
}

/* --- Encoder --- */

typedef struct {
  /* Must stay the first member, because the caller treats the object's first word as its method
     table pointer. */
  void** table;
  /* Number of EncodeFrame calls so far. It selects the frame type and is stored, truncated to a
     byte, in each unit's last byte. */
  int calls;
  /* Per-layer output owned by the encoder, with the two units of a layer back to back. Pointers
     handed out in info stay valid until the next EncodeFrame rewrites them or the encoder is
     destroyed. */
  unsigned char bytes[2][2 * kNalBytes];
  /* Always kNalBytes per unit; the caller receives a pointer to each layer's row of two. */
  int lengths[2][2];
} FakeEncoder;

/* Accepts any parameters and logs nothing; only InitializeExt and the SVC_ENCODE_PARAM_EXT option
   record parameters. */
static int enc_initialize(void* self, const SEncParamBase* p) { (void)self; (void)p; return 0; }

/* Logs the call name, then one "name=value" line per field in a fixed order, so tests can match
   exact lines. Only spatial layer 0 is read. */
static void log_params(const char* call, const SEncParamExt* p) {
  const SSpatialLayerConfig* l = &p->sSpatialLayers[0];
  say("%s", call);
  say("iUsageType=%d", (int)p->iUsageType);
  say("iPicWidth=%d", p->iPicWidth);
  say("iPicHeight=%d", p->iPicHeight);
  say("iTargetBitrate=%d", p->iTargetBitrate);
  say("iRCMode=%d", (int)p->iRCMode);
  say("fMaxFrameRate=%.1f", p->fMaxFrameRate);
  say("iTemporalLayerNum=%d", p->iTemporalLayerNum);
  say("iSpatialLayerNum=%d", p->iSpatialLayerNum);
  say("iVideoWidth=%d", l->iVideoWidth);
  say("iVideoHeight=%d", l->iVideoHeight);
  say("fFrameRate=%.1f", l->fFrameRate);
  say("iSpatialBitrate=%d", l->iSpatialBitrate);
  say("iMaxSpatialBitrate=%d", l->iMaxSpatialBitrate);
  say("uiSliceMode=%d", (int)l->sSliceArgument.uiSliceMode);
  say("uiSliceNum=%u", l->sSliceArgument.uiSliceNum);
  say("uiIntraPeriod=%u", p->uiIntraPeriod);
  say("iMultipleThreadIdc=%d", (int)p->iMultipleThreadIdc);
  say("eSpsPpsIdStrategy=%d", (int)p->eSpsPpsIdStrategy);
  say("bEnableFrameSkip=%d", (int)p->bEnableFrameSkip);
  say("bEnableDenoise=%d", (int)p->bEnableDenoise);
  say("bEnableSceneChangeDetect=%d", (int)p->bEnableSceneChangeDetect);
  say("bEnableAdaptiveQuant=%d", (int)p->bEnableAdaptiveQuant);
  say("bEnableBackgroundDetection=%d", (int)p->bEnableBackgroundDetection);
  say("bEnableLongTermReference=%d", (int)p->bEnableLongTermReference);
  say("iLtrMarkPeriod=%d", p->iLtrMarkPeriod);
  say("iComplexityMode=%d", (int)p->iComplexityMode);
  say("iLoopFilterDisableIdc=%d", p->iLoopFilterDisableIdc);
  say("iMinQp=%d", p->iMinQp);
  say("iMaxQp=%d", p->iMaxQp);
}

static int enc_initialize_ext(void* self, const SEncParamExt* p) {
  (void)self;
  log_params("InitializeExt", p);
  return 0;
}

/* Zeroing the whole struct makes every field the caller leaves alone show up as 0 in the logged
   parameters. */
static int enc_get_default_params(void* self, SEncParamExt* p) {
  (void)self;
  memset(p, 0, sizeof *p);
  p->iMaxQp = 42; /* a default the caller must replace */
  return 0;
}

static int enc_uninitialize(void* self) { (void)self; say("Uninitialize"); return 0; }

/* Re-reads the list on every call, so a test may change it between frames. For example, "5,1"
   gives 5, 1, 5, … for calls 0, 1, 2. At most 64 numbers are kept, and parsing stops at the first
   character after a number that is not a comma. */
static int next_frame_type(int call) {
  const char* list = getenv("FAKE_OH264_FRAME_TYPES");
  if (!list || !*list) return videoFrameTypeIDR;
  int types[64], n = 0;
  const char* p = list;
  while (*p && n < 64) {
    types[n++] = (int)strtol(p, (char**)&p, 10);
    if (*p == ',') ++p;
    else if (*p) break;
  }
  return n ? types[call % n] : videoFrameTypeIDR;
}

/* memcpy stores host-order values at any alignment, so the record can be filled by byte offset
   without naming its field types. */
static void put_i32(unsigned char* at, int v) { memcpy(at, &v, sizeof v); }
static void put_ptr(unsigned char* at, const void* p) { memcpy(at, &p, sizeof p); }

/* Fills info by byte offsets rather than struct fields, so one build of this library can answer a
   caller compiled for either record layout, as chosen by old_layout. */
static int enc_encode_frame(void* self, const SSourcePicture* pic, SFrameBSInfo* info) {
  FakeEncoder* e = self;
  say("EncodeFrame uiTimeStamp=%lld size=%dx%d", pic->uiTimeStamp, pic->iPicWidth, pic->iPicHeight);
  const bool old = old_layout();
  unsigned char* record = (unsigned char*)info;
  const size_t layer_bytes = old ? 40 : 56;
  /* The 2 written here and the 2 written into each layer match the two layers and two units per
     layer that this function produces. */
  put_i32(record, 2);
  for (int l = 0; l < 2; ++l) {
    /* Layers start 8 bytes into the record and follow each other every layer_bytes. For example,
       layer 1 begins at byte 48 with the old layout and at byte 64 with the new one. */
    unsigned char* layer = record + 8 + l * layer_bytes;
    for (int n = 0; n < 2; ++n) {
      unsigned char* b = e->bytes[l] + n * kNalBytes;
      /* For example, on the third call (calls == 2), layer 1 unit 0 is 00 00 00 01 65 01 00 02. */
      const unsigned char nal[kNalBytes] = {0, 0, 0, 1, 0x65, (unsigned char)l, (unsigned char)n,
                                            (unsigned char)e->calls};
      memcpy(b, nal, kNalBytes);
      e->lengths[l][n] = kNalBytes;
    }
    put_i32(layer + 16, 2);
    put_ptr(layer + 24, e->lengths[l]);
    put_ptr(layer + 32, e->bytes[l]);
  }
  /* The frame type is chosen from the count before it is incremented, so the first frame uses the
     first list entry. */
  put_i32(record + (old ? 5128 : 7176), next_frame_type(e->calls));
  e->calls++;
  return 0;
}

static int enc_encode_parameter_sets(void* self, SFrameBSInfo* info) { (void)self; (void)info; return 0; }

/* Only the IDR flag is logged; the layer argument is ignored. */
static int enc_force_intra_frame(void* self, bool idr, int layer) {
  (void)self; (void)layer;
  say("ForceIntraFrame %d", (int)idr);
  return 0;
}

/* Reads value as the type each known option implies, so the caller must pass that type. Unknown
   options are logged by number only and their value is never read. */
static int enc_set_option(void* self, ENCODER_OPTION id, void* value) {
  (void)self;
  switch (id) {
    case ENCODER_OPTION_TRACE_LEVEL: say("option TRACE_LEVEL=%d", *(int*)value); break;
    case ENCODER_OPTION_DATAFORMAT: say("option DATAFORMAT=%d", *(int*)value); break;
    case ENCODER_OPTION_BITRATE: {
      const SBitrateInfo* b = value;
      say("option BITRATE=%d:%d", (int)b->iLayer, b->iBitrate);
      break;
    }
    case ENCODER_OPTION_MAX_BITRATE: {
      const SBitrateInfo* b = value;
      say("option MAX_BITRATE=%d:%d", (int)b->iLayer, b->iBitrate);
      break;
    }
    /* Logs the full parameter set with the same lines as InitializeExt, so a reconfiguration shows
       up in the log like a first setup. */
    case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT: log_params("option SVC_ENCODE_PARAM_EXT", value); break;
    default: say("option %d", (int)id); break;
  }
  return 0;
}

/* Leaves value untouched and always reports success. */
static int enc_get_option(void* self, ENCODER_OPTION id, void* value) { (void)self; (void)id; (void)value; return 0; }
static void enc_destructor(void* self) { (void)self; }

/* Names used only by fill_table to match FAKE_OH264_MISSING. The two destructor slots have no
   name. */
static const char* const kEncoderNames[kEncoderSlots] = {
    "Initialize", "InitializeExt", "GetDefaultParams", "Uninitialize", "EncodeFrame",
    "EncodeParameterSets", "ForceIntraFrame", "SetOption", "GetOption", NULL, NULL};

/* FAKE_OH264_MISSING is read once here, so changing it later affects only encoders created
   afterwards. Each object owns its own table. */
int WelsCreateSVCEncoder(ISVCEncoder** out) {
  FakeEncoder* e = calloc(1, sizeof *e);
  e->table = calloc(kEncoderSlots, sizeof(void*));
  /* Order must match kEncoderNames and the caller's virtual method order. The last two slots both
     hold the same no-op destructor. */
  void* fns[kEncoderSlots] = {
      (void*)enc_initialize, (void*)enc_initialize_ext, (void*)enc_get_default_params,
      (void*)enc_uninitialize, (void*)enc_encode_frame, (void*)enc_encode_parameter_sets,
      (void*)enc_force_intra_frame, (void*)enc_set_option, (void*)enc_get_option,
      (void*)enc_destructor, (void*)enc_destructor};
  memcpy(e->table, fns, sizeof fns);
  fill_table(e->table, kEncoderSlots, kEncoderNames);
  say("WelsCreateSVCEncoder");
  *out = (ISVCEncoder*)e;
  return 0;
}

/* Accepts null. The NAL buffers live inside the object, so pointers from any earlier EncodeFrame
   become invalid here. */
void WelsDestroySVCEncoder(ISVCEncoder* encoder) {
  FakeEncoder* e = (FakeEncoder*)encoder;
  if (!e) return;
  say("WelsDestroySVCEncoder");
  free(e->table);
  free(e);
}

/* --- Decoder --- */

typedef struct {
  /* First member, like FakeEncoder's table, so the caller finds the methods through the object's
     first word. */
  void** table;
  /* Planes of the latest decoded picture; each decode frees and replaces them, and
     WelsDestroyDecoder frees the last ones. */
  unsigned char* planes[3];
} FakeDecoder;

/* Logs only the bitstream type from the parameters. */
static long dec_initialize(void* self, const SDecodingParam* p) {
  (void)self;
  say("Decoder Initialize eVideoBsType=%d", (int)p->sVideoProperty.eVideoBsType);
  return 0;
}
static long dec_uninitialize(void* self) { (void)self; return 0; }
/* Shared by every decoding slot except DecodeFrameNoDelay; it reports no error and produces no
   picture. */
static DECODING_STATE dec_unused(void* self) { (void)self; return dsErrorFree; }

/* Ignores the input bytes and always returns one picture, sized from FAKE_OH264_PICTURE on every
   call. */
static DECODING_STATE dec_decode_no_delay(void* self, const unsigned char* src, const int len,
                                          unsigned char** dst, SBufferInfo* info) {
  FakeDecoder* d = self;
  (void)src; (void)len;
  /* The defaults stay for any field the string does not reach. For example, "640,480" keeps
     strides of 1920 and 960. */
  int w = 1920, h = 1080, sy = 1920, sc = 960;
  const char* s = getenv("FAKE_OH264_PICTURE");
  if (s && *s) sscanf(s, "%d,%d,%d,%d", &w, &h, &sy, &sc);
  /* Chroma rows are rounded up; for example, a height of 1081 gives 541. */
  const size_t ch = (size_t)(h + 1) / 2;
  for (int p = 0; p < 3; ++p) {
    free(d->planes[p]);
    /* The luma plane is luma stride times height, and each chroma plane is chroma stride times
       chroma rows. With the defaults that is 1920×1080 and 960×540 bytes. */
    const size_t n = p == 0 ? (size_t)sy * h : (size_t)sc * ch;
    /* Never asks malloc for zero bytes, even when the picture string gives a zero size. */
    d->planes[p] = malloc(n ? n : 1);
    /* Planes are filled with the constant bytes 16, 116 and 216, so the decoded picture is
       uniform. */
    memset(d->planes[p], 16 + 100 * p, n);
    dst[p] = d->planes[p];
  }
  /* Marks a picture as ready. Only two strides are set, so both chroma planes use the second one. */
  info->iBufferStatus = 1;
  info->UsrData.sSystemBuffer.iWidth = w;
  info->UsrData.sSystemBuffer.iHeight = h;
  info->UsrData.sSystemBuffer.iFormat = videoFormatI420;
  info->UsrData.sSystemBuffer.iStride[0] = sy;
  info->UsrData.sSystemBuffer.iStride[1] = sc;
  return dsErrorFree;
}

/* Reads every option's value as an int and logs it. */
static long dec_set_option(void* self, DECODER_OPTION id, void* value) {
  (void)self;
  say("Decoder option %d=%d", (int)id, *(int*)value);
  return 0;
}
/* Answers 0 for every option. */
static long dec_get_option(void* self, DECODER_OPTION id, void* value) {
  (void)self; (void)id;
  *(int*)value = 0;
  return 0;
}
static void dec_destructor(void* self) { (void)self; }

/* The "Decoder." prefix keeps these names apart from the encoder's, so
   FAKE_OH264_MISSING=Initialize removes only the encoder slot. */
static const char* const kDecoderNames[kDecoderSlots] = {
    "Decoder.Initialize", "Decoder.Uninitialize", "DecodeFrame", "DecodeFrameNoDelay", "DecodeFrame2",
    "FlushFrame", "DecodeParser", "DecodeFrameEx", "Decoder.SetOption", "Decoder.GetOption", NULL, NULL};

long WelsCreateDecoder(ISVCDecoder** out) {
  FakeDecoder* d = calloc(1, sizeof *d);
  d->table = calloc(kDecoderSlots, sizeof(void*));
  /* Only DecodeFrameNoDelay produces pictures; slots 2 and 4–7 share dec_unused. */
  void* fns[kDecoderSlots] = {
      (void*)dec_initialize, (void*)dec_uninitialize, (void*)dec_unused, (void*)dec_decode_no_delay,
      (void*)dec_unused, (void*)dec_unused, (void*)dec_unused, (void*)dec_unused,
      (void*)dec_set_option, (void*)dec_get_option, (void*)dec_destructor, (void*)dec_destructor};
  memcpy(d->table, fns, sizeof fns);
  fill_table(d->table, kDecoderSlots, kDecoderNames);
  *out = (ISVCDecoder*)d;
  return 0;
}

/* Accepts null. Frees the planes, so the plane pointers from the last decode become invalid. */
void WelsDestroyDecoder(ISVCDecoder* decoder) {
  FakeDecoder* d = (FakeDecoder*)decoder;
  if (!d) return;
  for (int p = 0; p < 3; ++p) free(d->planes[p]);
  free(d->table);
  free(d);
}

/* --- Versions --- */

int WelsGetDecoderCapability(SDecoderCapability* cap) {
  /* Reports an all-zero capability. */
  memset(cap, 0, sizeof *cap);
  return 0;
}

/* Both version entry points read FAKE_OH264_VERSION at call time, the same way old_layout does. */
OpenH264Version WelsGetCodecVersion(void) { return version(); }

void WelsGetCodecVersionEx(OpenH264Version* v) { *v = version(); }
