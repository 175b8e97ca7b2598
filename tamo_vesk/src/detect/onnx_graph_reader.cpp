// Bounded protobuf walk over an ONNX ModelProto: graph (7) -> input (11) / output (12) ->
// ValueInfoProto name (1), type (2) -> tensor_type (1) -> shape (2) -> dim (1) -> dim_value (1).
#include "detect/onnx_graph_reader.h"

#include <fstream>

namespace tamo_hand {
namespace {

// Walks the serialised bytes in place, without building a message tree. A Reader is a cursor over
// one message; Field steps to the next entry and hands back a nested message as a smaller Reader,
// which the Parse functions pass down level by level from graph to dimension. Failure travels back
// up as false, with a specific reason when a limit was hit and a general one from
// ParseOnnxGraphInfo otherwise. ReadOnnxGraphInfo loads the file, then takes the same path.
enum WireType { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// A view of one message's bytes. Every read checks the bytes left; nothing reads past `end_`.
class Reader {
 public:
  Reader(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}
  bool AtEnd() const { return p_ == end_; }

  // Least significant group first, seven bits a byte, top bit set while more follow: 0xAC 0x02
  // gives 44 + (2 << 7) = 300.
  bool Varint(uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const uint8_t b = *p_++;
      // The tenth byte sits at shift 63, where only its lowest bit still fits; if it also asks for
      // an eleventh, the loop ends and the read fails.
      if (shift == 63 && (b & 0x7e)) return false;  // more than 64 bits
      value |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  // Next field's number and wire type; for a length-delimited field also its bytes.
  bool Field(uint32_t& number, int& wire, Reader& payload) {
    uint64_t key;
    if (!Varint(key)) return false;
    number = static_cast<uint32_t>(key >> 3);
    wire = static_cast<int>(key & 7);
    // The key packs number and wire type, so 0x3A is field 7 with type 2. The upper bound is
    // tested on the 64-bit key because number has already been cut to 32 bits.
    if (number == 0 || key >> 3 > 0x1fffffff) return false;
    switch (wire) {
      case kVarint: {
        uint64_t v;
        if (!Varint(v)) return false;
        value_ = v;
        return true;
      }
      case kFixed64:
        return Skip(8);
      case kFixed32:
        return Skip(4);
      case kLen: {
        uint64_t len;
        // Comparing len with the bytes left, before a pointer is formed, keeps a huge length from
        // wrapping p_ + len.
        if (!Varint(len) || len > static_cast<uint64_t>(end_ - p_)) return false;
        // A view into the same buffer, so the buffer must outlive it. Other wire types leave
        // payload as it was, which is why callers test the wire type before using it.
        payload = Reader(p_, p_ + len);
        p_ += len;
        return true;
      }
      default:
        return false;  // groups (3, 4) and reserved types are not used by ONNX
    }
  }
  uint64_t LastVarint() const { return value_; }
  std::string Text() const { return std::string(reinterpret_cast<const char*>(p_), end_ - p_); }
  size_t Size() const { return static_cast<size_t>(end_ - p_); }

 private:
  bool Skip(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t value_ = 0;
};

struct ValueInfo {
  std::string name;
  bool hasShape = false;
  std::vector<int64_t> shape;
};

// A dimension with no value stays -1; if both forms appear, the later one wins.
bool ParseDim(Reader r, int64_t& dim) {
  dim = -1;
  uint32_t n;
  int w;
  Reader sub(nullptr, nullptr);
  while (!r.AtEnd()) {
    if (!r.Field(n, w, sub)) return false;
    if (n == 1 && w == kVarint) dim = static_cast<int64_t>(r.LastVarint());
    if (n == 2 && w == kLen) dim = -1;  // symbolic
  }
  return true;
}

bool ParseShape(Reader r, std::vector<int64_t>& shape, std::string& error) {
  uint32_t n;
  int w;
  Reader sub(nullptr, nullptr);
  while (!r.AtEnd()) {
    if (!r.Field(n, w, sub)) return false;
    if (n != 1 || w != kLen) continue;
    if (shape.size() >= kOnnxMaxDims) {
      error = "input shape has too many dimensions";
      return false;
    }
    int64_t dim;
    if (!ParseDim(sub, dim)) return false;
    shape.push_back(dim);
  }
  return true;
}

bool ParseTensorType(Reader r, ValueInfo& info, std::string& error) {
  uint32_t n;
  int w;
  Reader sub(nullptr, nullptr);
  while (!r.AtEnd()) {
    if (!r.Field(n, w, sub)) return false;
    if (n == 2 && w == kLen) {
      // Set even when the shape has no dimensions, which tells a scalar from a tensor without a
      // shape. The clear makes a repeated shape field replace the earlier one.
      info.hasShape = true;
      info.shape.clear();
      if (!ParseShape(sub, info.shape, error)) return false;
    }
  }
  return true;
}

bool ParseType(Reader r, ValueInfo& info, std::string& error) {
  uint32_t n;
  int w;
  Reader sub(nullptr, nullptr);
  while (!r.AtEnd()) {
    if (!r.Field(n, w, sub)) return false;
    if (n == 1 && w == kLen && !ParseTensorType(sub, info, error)) return false;
  }
  return true;
}

bool ParseValueInfo(Reader r, ValueInfo& info, std::string& error) {
  uint32_t n;
  int w;
  Reader sub(nullptr, nullptr);
  while (!r.AtEnd()) {
    if (!r.Field(n, w, sub)) return false;
    if (n == 1 && w == kLen) {
      if (sub.Size() > kOnnxMaxNameBytes) {
        error = "value name too long";
        return false;
      }
      info.name = sub.Text();
    } else if (n == 2 && w == kLen) {
      if (!ParseType(sub, info, error)) return false;
    }
  }
  return true;
}

// haveInput lives in the caller, so the first input stays the chosen one even across several graph
// fields, while outputs add up. Later inputs are still parsed, and a malformed one fails the
// model.
bool ParseGraph(Reader r, bool& haveInput, OnnxGraphInfo& out, std::string& error) {
  uint32_t n;
  int w;
  Reader sub(nullptr, nullptr);
  while (!r.AtEnd()) {
    if (!r.Field(n, w, sub)) return false;
    if (w != kLen || (n != 11 && n != 12)) continue;
    ValueInfo info;
    if (!ParseValueInfo(sub, info, error)) return false;
    if (n == 11 && !haveInput) {
      haveInput = true;
      out.inputName = info.name;
      out.inputHasShape = info.hasShape;
      out.inputShape = info.shape;
    } else if (n == 12) {
      if (out.outputNames.size() >= kOnnxMaxOutputs) {
        error = "too many graph outputs";
        return false;
      }
      out.outputNames.push_back(info.name);
    }
  }
  return true;
}

}  // namespace

bool ParseOnnxGraphInfo(const uint8_t* data, size_t size, OnnxGraphInfo& info, std::string& error) {
  info = OnnxGraphInfo{};
  error.clear();
  if (size > kOnnxMaxFileBytes) {
    error = "model file too large";
    return false;
  }
  Reader model(data, data + size);
  bool haveGraph = false, haveInput = false;
  uint32_t n;
  int w;
  Reader sub(nullptr, nullptr);
  while (!model.AtEnd()) {
    if (!model.Field(n, w, sub)) {
      if (error.empty()) error = "malformed model file";
      return false;
    }
    if (n == 7 && w == kLen) {
      haveGraph = true;
      if (!ParseGraph(sub, haveInput, info, error)) {
        if (error.empty()) error = "malformed model graph";
        return false;
      }
    }
  }
  // An empty buffer skips the loop and is reported here as having no graph.
  if (!haveGraph)
    error = "model has no graph";
  else if (!haveInput)
    error = "model graph has no input";
  else if (info.outputNames.empty())
    error = "model graph has no output";
  return error.empty();
}

bool ReadOnnxGraphInfo(const std::string& path, OnnxGraphInfo& info, std::string& error) {
  // Opening at the end makes tellg the file size, so the limit is checked before memory is
  // reserved.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    error = "cannot open model file";
    return false;
  }
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > kOnnxMaxFileBytes) {
    error = size < 0 ? "cannot read model file" : "model file too large";
    return false;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  // A short read puts the stream in a failed state, so a file that shrank after tellg is refused
  // rather than parsed with trailing zeros.
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    error = "cannot read model file";
    return false;
  }
  return ParseOnnxGraphInfo(bytes.data(), bytes.size(), info, error);
}

}  // namespace tamo_hand
