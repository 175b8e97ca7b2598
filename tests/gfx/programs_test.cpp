// The compositor's programs, each drawn alone on llvmpipe and read back, against
// double-precision CPU references of their formulas; the matrix operations; the blends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "platform/gfx/gfx_device.h"
#include "platform/gfx/gfx_texture.h"
#include "sources/display/compositor_math.h"
#include "sources/display/compositor_pipeline.h"
#include "sources/display/display_shaders.h"

namespace orvel {
namespace {
using namespace gfx;
using namespace driver;

// With row vectors, the 1 in row 2 copies view z into w. Depth is (z - 0.01) x r / z, which gives
// 0 at z = 0.01 and 1 at z = 2. A quarter-turn field of view with aspect 1 leaves x and y
// unscaled.
TEST(CompositorMath, PerspectiveFovLHQuarterTurn) {
  const Matrix4 p = PerspectiveFovLH(float(M_PI / 2), 1.0f, 0.01f, 2.0f);
  const double r = 2.0 / 1.99;
  const double expect[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, r, 1}, {0, 0, -r * 0.01, 0}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(p.m[i][j], expect[i][j], 1e-6) << i << j;
}

TEST(CompositorMath, InvertMatrixTimesMIsIdentityAndSingularIsDefined) {
  // The fixed seed makes the same 20 matrices on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-2, 2);
  std::vector<Matrix4> cases = {PerspectiveFovLH(float(M_PI / 2), 1.8f, 0.01f, 2.0f)};
  for (int n = 0; n < 20; ++n) {
    Matrix4 m;
    for (auto& row : m.m)
      for (float& v : row) v = u(rng);
    cases.push_back(m);
  }
  for (const Matrix4& m : cases) {
    float det = 0;
    const Matrix4 prod = Multiply(InvertMatrix(m, &det), m);
    // A nearly singular matrix would magnify float rounding beyond the 1e-4 tolerance below, so
    // the cases must be well away from zero determinant.
    ASSERT_GT(std::fabs(det), 1e-3f);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(prod.m[i][j], i == j ? 1.0 : 0.0, 1e-4);
  }
  Matrix4 singular;  // all zero, as a zeroed pose gives
  // Starts at 1 so that the zero expected below must have been written by InvertMatrix.
  float det = 1;
  const Matrix4 inv = InvertMatrix(singular, &det);
  EXPECT_EQ(det, 0.0f);
  // A singular input yields the identity rather than infinities or NaN, so a caller can go on
  // multiplying with the result.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(inv.m[i][j], i == j ? 1.0f : 0.0f);
}

// ---- Drawing harness ------------------------------------------------------------------------

constexpr uint32_t kTex = 256;  // source textures
struct Rgba {
  double r, g, b, a;
};

// Ramp source: r and b grow with x, g and a with y (value = texel index).
std::vector<uint8_t> Ramp() {
  // With 256 texels a side, each index fits a byte exactly, and one grey level equals one texel.
  // An error in a read-back value is thus a sampling offset in texels.
  std::vector<uint8_t> px(kTex * kTex * 4);
  for (uint32_t y = 0; y < kTex; ++y)
    for (uint32_t x = 0; x < kTex; ++x) {
      uint8_t* p = &px[(y * kTex + x) * 4];
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = uint8_t(x);
      p[3] = uint8_t(y);
    }
  return px;
}
// Bilinear sample of the ramp with clamp-to-edge: the value is the continuous texel coordinate.
double RampAt(double t) { return std::clamp(t * kTex - 0.5, 0.0, double(kTex - 1)); }

// Fixture that owns a device, keeps its context current for the whole test, and builds the
// compositor programs plus the ramp texture. Its members are public because the free function
// CheckDistortion draws through them. GL objects are created after scope_ and released before it.
class Programs : public ::testing::Test {
 public:
  void SetUp() override {
    std::string error;
    dev_ = Device::Create(&error);
    ASSERT_TRUE(dev_) << error;
    scope_ = std::make_unique<DeviceScope>(*dev_);
    ASSERT_TRUE(CreatePipelineObjects(&pipe_, dev_->HasExtension("GL_EXT_depth_clamp")));
    const ProgramSources& s = DefaultProgramSources();
    // The vertex shader is kept because the PS_RGBCam program below links against it, so this
    // build has to come first.
    pipe_.eyeDistortion = Build(s.eyeDistortion, "CbEyePos", &pipe_.eyeDistortionVs);
    std::string log;
    // The second argument of CompileStage picks the stage: true compiles the vertex shader, false
    // the pixel shader.
    GLuint ps = CompileStage(s.rgbCam, false, &log);
    ASSERT_NE(ps, 0u) << log;
    pipe_.rgbCam = LinkCompositorProgram(pipe_.eyeDistortionVs, ps, "CbEyePos");
    glDeleteShader(ps);
    pipe_.compositeLayer = Build(s.compositeLayer, "CbCompositeLayerPos", nullptr);
    pipe_.atw = Build(s.atw, "CbAtwPos", nullptr);
    pipe_.notice = Build(s.notice, "CbAtwPos", nullptr);
    ASSERT_TRUE(pipe_.eyeDistortion && pipe_.rgbCam && pipe_.compositeLayer && pipe_.atw &&
                pipe_.notice);
    BindDefaultState(pipe_);
    source_ = MakeTexture(kTex, kTex, Ramp());
  }
  void TearDown() override {
    // scope_ is null when device creation failed in SetUp; there is then no current context and
    // nothing to release.
    if (scope_) ReleasePipeline(&pipe_);
    source_.reset();
    // The context is let go after the pipeline and source texture, whose release needs it, and
    // before dev_ is destroyed.
    scope_.reset();
  }
  // Compiles both stages from one source text and links them with the named constant block. When
  // keepVs is given, the caller takes ownership of the vertex shader; otherwise it is deleted
  // here. Failures are recorded with EXPECT, and SetUp then asserts that the programs are nonzero.
  GLuint Build(const std::string& text, const char* block, GLuint* keepVs) {
    std::string log;
    GLuint vs = CompileStage(text, true, &log);
    EXPECT_NE(vs, 0u) << log;
    GLuint ps = CompileStage(text, false, &log);
    EXPECT_NE(ps, 0u) << log;
    GLuint p = LinkCompositorProgram(vs, ps, block);
    glDeleteShader(ps);
    if (keepVs) {
      *keepVs = vs;
    } else {
      glDeleteShader(vs);
    }
    return p;
  }
  // An empty vector means no initial data, which Render uses for its targets. Otherwise rgba must
  // hold w x h x 4 bytes, tightly packed.
  TexturePtr MakeTexture(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
    TextureDesc d;
    d.width = w;
    d.height = h;
    d.bindFlags = kBindShaderResource | kBindRenderTarget;
    TexturePtr t;
    EXPECT_EQ(CreateTexture2D(d, rgba.empty() ? nullptr : rgba.data(), w * 4, &t), kSOk);
    return t;
  }
  // Clears a W x H target to `clear`, runs `draw` with it bound, reads it back.
  std::vector<uint8_t> Render(uint32_t w, uint32_t h, const float clear[4],
                              const std::function<void()>& draw) {
    // A fresh target for each call keeps draws independent. The callback runs after the clear and
    // sets its own blend state, program, constants and texture.
    TexturePtr target = MakeTexture(w, h, {});
    glBindFramebuffer(GL_FRAMEBUFFER, dev_->Framebuffer(target));
    SetViewport(0, 0, float(w), float(h), 0, 1);
    glClearBufferfv(GL_COLOR, 0, clear);
    draw();
    std::vector<uint8_t> px;
    EXPECT_EQ(ReadTexture(*dev_, target, &px), kSOk);
    return px;
  }
  // Matrix4 is used with row vectors, translation in row 3, while the constant block takes the
  // transpose. The destination must have room for 16 floats.
  static void PutMatrix(float* shift, const Matrix4& m) {
    const Matrix4 t = Transpose(m);
    std::copy(&t.m[0][0], &t.m[0][0] + 16, shift);
  }

  std::unique_ptr<Device> dev_;
  std::unique_ptr<DeviceScope> scope_;
  CompositorPipeline pipe_;
  TexturePtr source_;
};

// ---- Distortion and pass-through programs ---------------------------------------------------

struct EyeParams {
  // The defaults make the distortion an identity: factor 1, lens centre in the middle, unit
  // scales, no colour shift and a clamp rectangle wide enough to discard nothing. A test changes
  // just the fields it is about. clampRect is min x, max x, min y, max y in pixels.
  double k[4] = {1, 0, 0, 0};
  double lsc[4] = {0.5, 0.5, 0, 0};
  double scaleIn[4] = {1, 1, 1, 1};
  double ca[4] = {0, 0, 0, 0};
  double clampRect[4] = {0, 1e9, 0, 1e9};
  double rotate = 0;
};

CbEyePos ToConstants(const EyeParams& e) {
  CbEyePos cb{};
  // The identity equals its transpose, so it can be copied without PutMatrix.
  const Matrix4 id = Matrix4::Identity();
  std::copy(&id.m[0][0], &id.m[0][0] + 16, cb.SHIFT);
  for (int i = 0; i < 4; ++i) {
    cb.HMDWARPPARAM[i] = float(e.k[i]);
    cb.LENSSCREENCENTER[i] = float(e.lsc[i]);
    cb.SCALEIN[i] = float(e.scaleIn[i]);
    cb.CHROMATICABERRATION[i] = float(e.ca[i]);
    cb.SCREENCLAMP[i] = float(e.clampRect[i]);
  }
  cb.ROTATE = float(e.rotate);
  return cb;
}

// The distortion formula for the output pixel (x, y) of a W x H target, on the ramp; `scaled`
// false drops the x4/x8/x16 of the coefficients (to show that the test tells them apart).
struct EyeRef {
  // discarded means the pixel keeps the clear colour; outside means green samples beyond the
  // texture and the output is zero; nearEdge marks pixels too close to a border for a reliable
  // comparison.
  bool discarded = false, outside = false, nearEdge = false;
  Rgba c{};
};
EyeRef DistortionRef(const EyeParams& e, uint32_t W, uint32_t H, uint32_t x, uint32_t y,
                     bool scaled = true) {
  EyeRef r;
  // Coordinates are taken at pixel centres, so column 63 is 63.5 and falls left of a clamp edge at
  // 64, while column 64 is 64.5 and stays.
  const double px = x + 0.5, py = y + 0.5;
  if (px < e.clampRect[0] || px > e.clampRect[1] || py < e.clampRect[2] || py > e.clampRect[3]) {
    r.discarded = true;
    return r;
  }
  const double u0 = px / W, v0 = py / H;
  const double dx = u0 - 0.5, dy = v0 - 0.5;
  // Rotation is about the middle of the target, not the lens centre, and comes before the
  // distortion.
  const double tu = dx * std::cos(e.rotate) - dy * std::sin(e.rotate) + 0.5;
  const double tv = dx * std::sin(e.rotate) + dy * std::cos(e.rotate) + 0.5;
  const double k0 = e.k[0], k1 = e.k[1] * (scaled ? 4 : 1), k2 = e.k[2] * (scaled ? 8 : 1),
               k3 = e.k[3] * (scaled ? 16 : 1);
  const double thx = (tu - e.lsc[0]) * e.scaleIn[2], thy = (tv - e.lsc[1]) * e.scaleIn[3];
  // The polynomial runs on the squared radius after scaling by scaleIn[2] and scaleIn[3];
  // scaleIn[0] and scaleIn[1] then bring the result back to texture coordinates.
  const double rSq = thx * thx + thy * thy;
  const double f = k0 + k1 * rSq + k2 * rSq * rSq + k3 * rSq * rSq * rSq;
  const double t1x = thx * f, t1y = thy * f;
  // Red and blue get their own factor on top of the distorted position, growing with the squared
  // radius. Green has none and serves as the reference.
  const double fr = 1 + e.ca[0] + rSq * e.ca[1], fb = 1 + e.ca[2] + rSq * e.ca[3];
  const double gu = e.lsc[0] + e.scaleIn[0] * t1x, gv = e.lsc[1] + e.scaleIn[1] * t1y;
  const double ru = e.lsc[0] + e.scaleIn[0] * t1x * fr, bu = e.lsc[0] + e.scaleIn[0] * t1x * fb;
  const double rv = e.lsc[1] + e.scaleIn[1] * t1y * fr, bv = e.lsc[1] + e.scaleIn[1] * t1y * fb;
  // Green alone decides whether the pixel is outside, even if red or blue still lands on the
  // texture.
  if (gu < 0 || gu > 1 || gv < 0 || gv > 1) {
    r.outside = true;
    r.nearEdge =
        std::min({std::fabs(gu), std::fabs(gu - 1), std::fabs(gv), std::fabs(gv - 1)}) < 2.0 / kTex;
    return r;
  }
  // Within two texels of a border (2 / 256, about 0.008), clamping or a tiny rounding difference
  // could change the outcome, so such pixels are flagged for skipping.
  auto edge = [](double t) { return t < 2.0 / kTex || t > 1 - 2.0 / kTex; };
  r.nearEdge =
      edge(gu) || edge(gv) || edge(ru) || edge(rv) || edge(bu) || edge(bv) || edge(tu) || edge(tv);
  // The ramp stores x in red and blue and y in green and alpha, so these four coordinates are what
  // each channel reveals. Alpha uses tv, the position before distortion.
  r.c = {RampAt(ru), RampAt(gv), RampAt(bu), RampAt(tv)};
  return r;
}

// Draws the program with e over a cleared target (blend off) and compares every pixel.
void CheckDistortion(Programs* t, GLuint program, const EyeParams& e, double* maxError,
                     int* compared, bool scaledReference = true) {
  const uint32_t W = 128, H = 128;
  const float clear[4] = {0.2f, 0.4f, 0.6f, 0.8f};
  // The program receives the parameters as floats, while the reference works from the original
  // doubles.
  const CbEyePos cb = ToConstants(e);
  std::vector<uint8_t> px;
  {
    px = t->Render(W, H, clear, [&] {
      glDisable(GL_BLEND);
      glUseProgram(program);
      UploadConstants(t->pipe_.cbEyePos, &cb, sizeof cb);
      BindConstants(t->pipe_.cbEyePos);
      BindTexture(t->source_->Name());
      DrawQuad(0);
    });
  }
  *maxError = 0;
  *compared = 0;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      const EyeRef r = DistortionRef(e, W, H, x, y, scaledReference);
      const uint8_t* p = &px[(y * W + x) * 4];
      if (r.discarded) {
        // 0.2 x 255 = 51 and 0.8 x 255 = 204, the red and alpha of the clear.
        ASSERT_EQ(p[0], 51) << x << "," << y;  // the clear colour stays
        ASSERT_EQ(p[3], 204);
        continue;
      }
      // Tested before outside, so pixels whose green falls just beyond the border are skipped as
      // well.
      if (r.nearEdge) continue;
      if (r.outside) {
        ASSERT_EQ(p[0] | p[1] | p[2] | p[3], 0) << x << "," << y;
        continue;
      }
      const double err = std::max({std::fabs(p[0] - r.c.r), std::fabs(p[1] - r.c.g),
                                   std::fabs(p[2] - r.c.b), std::fabs(p[3] - r.c.a)});
      *maxError = std::max(*maxError, err);
      // Counts the pixels really compared, so that a caller can tell a good match from a run where
      // nearly everything was skipped.
      ++*compared;
    }
}

TEST_F(Programs, DistortionIdentityCopiesExactly) {
  const uint32_t W = 64, H = 48;
  std::mt19937 rng(3);
  std::vector<uint8_t> random(W * H * 4);
  for (auto& b : random) b = uint8_t(rng());
  // The source has the size of the target, so each pixel centre meets a texel centre and bilinear
  // filtering returns the texel itself. That allows an exact comparison of random bytes.
  TexturePtr src = MakeTexture(W, H, random);
  const CbEyePos cb = ToConstants(EyeParams{});
  for (GLuint program : {pipe_.eyeDistortion, pipe_.rgbCam}) {
    const float clear[4] = {0, 0, 0, 0};
    std::vector<uint8_t> px = Render(W, H, clear, [&] {
      glDisable(GL_BLEND);
      glUseProgram(program);
      UploadConstants(pipe_.cbEyePos, &cb, sizeof cb);
      BindTexture(src->Name());
      DrawQuad(0);
    });
    EXPECT_EQ(px, random) << (program == pipe_.rgbCam ? "PS_RGBCam" : "distortion");
  }
}

TEST_F(Programs, DistortionMatchesItsFormula) {
  struct Case {
    const char* name;
    EyeParams e;
  };
  std::vector<Case> cases;
  {
    Case c{"coefficients x4/x8/x16", {}};
    // After the x4, x8 and x16 scaling these act as 0.72, 0.92 and 0.32.
    c.e.k[1] = 0.18;
    c.e.k[2] = 0.115;
    c.e.k[3] = 0.02;
    c.e.ca[0] = 0.005;
    c.e.ca[1] = 0.005;
    cases.push_back(c);
  }
  {
    Case c{"chromatic aberration and lens centre", {}};
    c.e.k[1] = 0.1;
    c.e.lsc[0] = 0.45;
    c.e.lsc[1] = 0.55;
    c.e.scaleIn[0] = 0.9;
    c.e.scaleIn[2] = 1.1;
    // Red is pushed out and blue pulled in, so exchanging the two factors would show up as an
    // error.
    c.e.ca[0] = 0.03;
    c.e.ca[2] = -0.03;
    c.e.ca[3] = 0.02;
    cases.push_back(c);
  }
  {
    Case c{"ROTATE pi/2", {}};
    // A quarter turn gives tu = 0.5 - dy and tv = 0.5 + dx, so the axes trade places and a wrong
    // sign mirrors the picture.
    c.e.rotate = M_PI / 2;
    cases.push_back(c);
  }
  {
    Case c{"SCREENCLAMP right half", {}};
    c.e.clampRect[0] = 64;
    c.e.clampRect[1] = 128;
    c.e.clampRect[2] = 0;
    c.e.clampRect[3] = 128;
    c.e.k[1] = 0.05;
    cases.push_back(c);
  }
  for (GLuint program : {pipe_.eyeDistortion, pipe_.rgbCam}) {
    for (const Case& c : cases) {
      double maxError = 0;
      int compared = 0;
      CheckDistortion(this, program, c.e, &maxError, &compared);
      // Of the 16384 pixels more than 2000 must have been compared, or the small error below would
      // prove little.
      EXPECT_GT(compared, 2000) << c.name;
      // One grey level is one texel of the ramp, so the limit allows 1.6 texels for 8-bit rounding
      // and filter precision.
      EXPECT_LE(maxError, 1.6) << c.name << (program == pipe_.rgbCam ? " (PS_RGBCam)" : "");
    }
  }
  // The reference without the coefficient scaling is far off: the test sees the scaling.
  double maxError = 0;
  int compared = 0;
  CheckDistortion(this, pipe_.eyeDistortion, cases[0].e, &maxError, &compared, false);
  // This guards the test itself: had the scaling made little difference, the match above could not
  // confirm it.
  EXPECT_GT(maxError, 8.0);
}

TEST_F(Programs, GreenOutsideIsTransparentBlackEvenWithRedInside) {
  EyeParams e;
  e.k[1] = 0.5;    // used as 2: strong barrel
  e.ca[0] = -0.6;  // red pulled in by 0.4
  // Corner pixel: green lands at about -0.5 (outside), red at about 0.1 (inside).
  const EyeRef corner = DistortionRef(e, 128, 128, 0, 0);
  // Confirms with the reference that the parameters really produce the situation the test is named
  // for.
  ASSERT_TRUE(corner.outside);
  double maxError = 0;
  int compared = 0;
  CheckDistortion(this, pipe_.eyeDistortion, e, &maxError, &compared);
  EXPECT_LE(maxError, 1.6);
  const CbEyePos cb = ToConstants(e);
  const float clear[4] = {0.2f, 0.4f, 0.6f, 0.8f};
  std::vector<uint8_t> px = Render(128, 128, clear, [&] {
    glDisable(GL_BLEND);
    glUseProgram(pipe_.eyeDistortion);
    UploadConstants(pipe_.cbEyePos, &cb, sizeof cb);
    BindTexture(source_->Name());
    DrawQuad(0);
  });
  // The clear left 51 here, so zero shows that the pixel was written as black and not discarded.
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[3], 0);
  // Under the opaque blend the destination alpha is kept.
  px = Render(128, 128, clear, [&] {
    SetOpaqueBlend();
    glUseProgram(pipe_.eyeDistortion);
    UploadConstants(pipe_.cbEyePos, &cb, sizeof cb);
    BindTexture(source_->Name());
    DrawQuad(0);
  });
  EXPECT_EQ(px[0], 0);
  // 0.8 x 255 = 204 is the cleared alpha; the zero alpha written by the program does not reach the
  // target.
  EXPECT_EQ(px[3], 204);
}

// ---- Time warp ------------------------------------------------------------------------------

TEST_F(Programs, TimeWarpMatchesItsFormula) {
  const uint32_t W = 128, H = 96;
  const Matrix4 p = PerspectiveFovLH(float(M_PI / 2), float(W) / H, 0.01f, 2.0f);
  // Yaw by 12 degrees and pitch by 5 between the projections.
  const double yaw = 12 * M_PI / 180, pitch = 5 * M_PI / 180;
  Matrix4 ry = Matrix4::Identity(), rx = Matrix4::Identity();
  ry.m[0][0] = float(std::cos(yaw));
  ry.m[0][2] = float(-std::sin(yaw));
  ry.m[2][0] = float(std::sin(yaw));
  ry.m[2][2] = float(std::cos(yaw));
  rx.m[1][1] = float(std::cos(pitch));
  rx.m[1][2] = float(std::sin(pitch));
  rx.m[2][1] = float(-std::sin(pitch));
  rx.m[2][2] = float(std::cos(pitch));
  // Read left to right for row vectors: back from clip space to view space, rotate, then project
  // again.
  const Matrix4 turned = Multiply(Multiply(InvertMatrix(p), Multiply(ry, rx)), p);
  for (const Matrix4& m : {Matrix4::Identity(), turned}) {
    CbAtwPos cb{};
    PutMatrix(cb.SHIFT, m);
    const float clear[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    std::vector<uint8_t> px = Render(W, H, clear, [&] {
      SetOpaqueBlend();
      glDisable(GL_BLEND);
      glUseProgram(pipe_.atw);
      UploadConstants(pipe_.cbAtwPos, &cb, sizeof cb);
      BindConstants(pipe_.cbAtwPos);
      BindTexture(source_->Name());
      DrawQuad(0);
    });
    int outside = 0, compared = 0;
    double maxError = 0;
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) {
        const double u = (x + 0.5) / W, v = (y + 0.5) / H;
        // Row 0 is the top of the target, so v runs down while NDC y runs up.
        const double nx = 2 * u - 1, ny = 1 - 2 * v;
        double c[4];
        // The quad lies at z = 0 with w = 1, so row 2 of the matrix drops out. c[3] is the w that
        // the next line divides by.
        for (int j = 0; j < 4; ++j) c[j] = nx * m.m[0][j] + ny * m.m[1][j] + m.m[3][j];
        const double su = 0.5 * c[0] / c[3] + 0.5, sv = 0.5 - 0.5 * c[1] / c[3];
        const uint8_t* q = &px[(y * W + x) * 4];
        const double margin = 2.0 / kTex;
        // Three zones: inside the texture the colours are compared, more than two texels outside
        // the result must be opaque black, and the strip between them is skipped because rounding
        // may decide it either way.
        if (su < 1e-4 || su > 1 - 1e-4 || sv < 1e-4 || sv > 1 - 1e-4) {
          if (su < -margin || su > 1 + margin || sv < -margin || sv > 1 + margin) {
            ASSERT_EQ(q[0] | q[1] | q[2], 0) << x << "," << y;
            // The clear has alpha 0.5, so 255 shows that the program wrote this pixel.
            ASSERT_EQ(q[3], 255);
            ++outside;
          }
          continue;
        }
        const Rgba r{RampAt(su), RampAt(sv), RampAt(su), RampAt(sv)};
        maxError = std::max({maxError, std::fabs(q[0] - r.r), std::fabs(q[1] - r.g),
                             std::fabs(q[2] - r.b), std::fabs(q[3] - r.a)});
        ++compared;
      }
    EXPECT_LE(maxError, 1.6);
    // The identity matrix maps the target onto itself and leaves nothing outside, so the count is
    // required for the turned matrix.
    if (m.m[0][0] != 1.0f || m.m[1][0] != 0.0f) {
      EXPECT_GT(outside, 100);
    }
    EXPECT_GT(compared, 5000);
  }
}

// ---- Layer and notice programs --------------------------------------------------------------

TEST_F(Programs, LayerQuadPlacedByPerspectiveAndFlippedFromIndexSix) {
  const uint32_t W = 128, H = 64;  // aspect 2: the quad spans NDC x -0.5..0.5
  Matrix4 tm = Matrix4::Identity();
  // Moves the quad to z = 1, where w is 1 and the perspective division changes nothing; the x
  // scale of 1 / aspect is what halves the width.
  tm.m[3][2] = 1;  // rows (1,0,0,0) (0,1,0,0) (0,0,1,0) (0,0,1,1)
  const Matrix4 m = Multiply(tm, PerspectiveFovLH(float(M_PI / 2), float(W) / H, 0.01f, 2.0f));
  CbCompositeLayerPos cb{};
  PutMatrix(cb.SHIFT, m);
  cb.BOUNDS[0] = 1;  // (uMax, uMin, vMax, vMin)
  cb.BOUNDS[2] = 1;
  // Starting at index 6 draws the second set of corners, which shows the same quad with v
  // reversed.
  for (int first : {0, 6}) {
    const float clear[4] = {0, 0, 0, 1};
    std::vector<uint8_t> px = Render(W, H, clear, [&] {
      glDisable(GL_BLEND);
      glUseProgram(pipe_.compositeLayer);
      UploadConstants(pipe_.cbLayerPos, &cb, sizeof cb);
      BindConstants(pipe_.cbLayerPos);
      BindTexture(source_->Name());
      DrawQuad(first);
    });
    double maxError = 0;
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) {
        const uint8_t* q = &px[(y * W + x) * 4];
        // NDC -0.5 to 0.5 on 128 columns is columns 32 to 95; outside them the black clear must
        // remain.
        if (x < 32 || x >= 96) {
          ASSERT_EQ(q[0] | q[1] | q[2], 0) << x << "," << y;
          continue;
        }
        const double u = (x - 32 + 0.5) / 64.0;
        const double v = first == 0 ? (y + 0.5) / H : 1 - (y + 0.5) / H;
        // Red carries x and green carries y, so these two channels check both axes.
        maxError = std::max({maxError, std::fabs(q[0] - RampAt(u)), std::fabs(q[1] - RampAt(v))});
      }
    EXPECT_LE(maxError, 1.6) << "first index " << first;
  }
}

TEST_F(Programs, NoticeShowsTheSelectedCellWhereItsMatrixPlacesIt) {
  // A sheet of 2 x 4 solid cells, 64 x 64 each.
  std::vector<uint8_t> sheet(128 * 256 * 4);
  // Each cell gets its own colour, so a wrong row or column is noticed. Row 3, column 1 gives
  // (180, 50, 220), and the values stay within a byte.
  auto colour = [](int row, int col) {
    return std::array<uint8_t, 4>{uint8_t(30 + 50 * row), uint8_t(200 - 150 * col),
                                  uint8_t(40 * row + 100 * col), 255};
  };
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 128; ++x) {
      auto c = colour(y / 64, x / 64);
      std::copy(c.begin(), c.end(), &sheet[(y * 128 + x) * 4]);
    }
  TexturePtr tex = MakeTexture(128, 256, sheet);
  const uint32_t W = 256, H = 256;
  // t is 0.15 x 0.25 = 0.0375, the quad's half height beside a half width of 0.15.
  const double f = 0.25, t = 0.15 * f, ex = 0.1;
  Matrix4 world = Matrix4::Identity();
  world.m[0][0] = 0.15f;
  world.m[1][1] = float(t);
  world.m[3][0] = float(0.15 * ex);
  world.m[3][1] = float(-0.05 * t);
  world.m[3][2] = 0.336f;
  const Matrix4 m = Multiply(world, PerspectiveFovLH(float(M_PI / 2), 1.0f, 0.01f, 1.0f));
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 2; ++col) {
      CbAtwPos cb{};
      PutMatrix(cb.SHIFT, m);
      // BOUNDS holds the size of one cell in the sheet, 1/2 by 1/4, and UV its origin. Row 2,
      // column 1 starts at (0.5, 0.5).
      cb.BOUNDS[0] = 0.5f;
      cb.BOUNDS[2] = 0.25f;
      cb.UV[0] = 0.5f * col;
      cb.UV[1] = 0.25f * row;
      const float clear[4] = {0, 0, 0, 1};
      std::vector<uint8_t> px = Render(W, H, clear, [&] {
        glDisable(GL_BLEND);
        glUseProgram(pipe_.notice);
        // The notice constants use the CbAtwPos layout but travel in the cbLayerPos buffer, unlike
        // the time warp test, which uploads to cbAtwPos.
        UploadConstants(pipe_.cbLayerPos, &cb, sizeof cb);
        BindConstants(pipe_.cbLayerPos);
        BindTexture(tex->Name());
        DrawQuad(0);
      });
      // Projected corners in double: x = (0.15 ex +- 0.15) / 0.336, y = (-0.05 t +- t) / 0.336.
      const double x0 = (0.15 * ex - 0.15) / 0.336, x1 = (0.15 * ex + 0.15) / 0.336;
      // With t = 0.0375 the quad spans about -0.117 to 0.106 in NDC, slightly below the middle.
      const double y0 = (-0.05 * t - t) / 0.336, y1 = (-0.05 * t + t) / 0.336;
      const auto want = colour(row, col);
      int inside = 0;
      for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
          const double nx = 2 * (x + 0.5) / W - 1, ny = 1 - 2 * (y + 0.5) / H;
          const double d = 2.0 / W;  // one pixel of slack at the edges
          // Pixels within one pixel of an edge are neither in nor out and go unchecked, as float
          // rounding may move the edge there.
          const bool in = nx > x0 + d && nx < x1 - d && ny > y0 + d && ny < y1 - d;
          const bool out = nx < x0 - d || nx > x1 + d || ny < y0 - d || ny > y1 + d;
          const uint8_t* q = &px[(y * W + x) * 4];
          if (in) {
            ++inside;
            ASSERT_NEAR(q[0], want[0], 1) << row << col << " at " << x << "," << y;
            ASSERT_NEAR(q[1], want[1], 1);
            ASSERT_NEAR(q[2], want[2], 1);
          } else if (out) {
            ASSERT_EQ(q[0] | q[1] | q[2], 0) << x << "," << y;
          }
        }
      // Keeps the colour checks from passing because no pixel counted as inside.
      EXPECT_GT(inside, 1000);
    }
}

// ---- Blend states ---------------------------------------------------------------------------

TEST_F(Programs, OpaqueAndAlphaBlends) {
  std::vector<uint8_t> solid(16 * 16 * 4);
  for (size_t i = 0; i < solid.size(); i += 4) {
    solid[i] = 200;
    solid[i + 1] = 100;
    solid[i + 2] = 50;
    solid[i + 3] = 128;
  }
  TexturePtr tex = MakeTexture(16, 16, solid);
  CbCompositeLayerPos cb{};
  // An identity matrix leaves the quad covering the whole target, so the sampled centre pixel is
  // certain to be drawn.
  PutMatrix(cb.SHIFT, Matrix4::Identity());
  cb.BOUNDS[0] = 1;
  cb.BOUNDS[2] = 1;
  const float clear[4] = {0.2f, 0.4f, 0.6f, 0.8f};
  // dst is the clear colour in bytes, 0.2 x 255 = 51 and so on; src is the solid texel.
  const double dst[4] = {51, 102, 153, 204}, src[4] = {200, 100, 50, 128};
  for (bool alpha : {false, true}) {
    std::vector<uint8_t> px = Render(16, 16, clear, [&] {
      alpha ? SetAlphaBlend() : SetOpaqueBlend();
      glUseProgram(pipe_.compositeLayer);
      UploadConstants(pipe_.cbLayerPos, &cb, sizeof cb);
      BindConstants(pipe_.cbLayerPos);
      BindTexture(tex->Name());
      DrawQuad(0);
    });
    const double a = src[3] / 255.0;
    for (int c = 0; c < 4; ++c) {
      double want;
      if (!alpha) {
        // The opaque state replaces colour but keeps the destination alpha, 204.
        want = c < 3 ? src[c] : dst[3];
      } else {
        // With a = 128 / 255, about 0.502, red becomes 200 x 0.502 + 51 x 0.498, about 126. Alpha
        // is not multiplied by a: 128 + 204 x 0.498 is about 230.
        want = c < 3 ? src[c] * a + dst[c] * (1 - a) : src[3] + dst[3] * (1 - a);
      }
      EXPECT_NEAR(px[8 * 16 * 4 + 8 * 4 + c], want, 1.0) << (alpha ? "alpha " : "opaque ") << c;
    }
  }
}

}  // namespace
}  // namespace orvel
