// The debug-state messages against two independent Protocol Buffers implementations: what we pack
// decodes with `protoc --decode` and with python3-protobuf, what they encode unpacks here, bad
// input is refused, and the shared library exports the generated functions.

#include "vncDebugMsg.pb-c.h"

#include "peerCommand.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kProtoDir = std::string(VLK_SOURCE_DIR) + "/lib/vnc";

class VNCDebugMsg : public testing::Test {
 protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/vlkDebugMsgXXXXXX";
      dir_ = mkdtemp(tmpl);
   }
   void TearDown() override
   {
      std::string cmd = "rm -rf " + shellQuote(dir_);
      EXPECT_EQ(system(cmd.c_str()), 0);
   }

   std::string write(const std::string &name, const std::string &bytes)
   {
      const std::string path = dir_ + "/" + name;
      std::ofstream(path, std::ios::binary) << bytes;
      return path;
   }
   std::string read(const std::string &path)
   {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   }
   // protoc's text form of packed bytes of message type.
   std::string protocDecode(const std::string &type, const std::string &bytes)
   {
      const std::string in = write("in.bin", bytes);
      return peerOutput("protoc --proto_path=" + shellQuote(kProtoDir) + " --decode=" + type +
                        " vncDebugMsg.proto < " + shellQuote(in));
   }
   // protoc's binary encoding of a text form.
   std::string protocEncode(const std::string &type, const std::string &text)
   {
      const std::string in = write("in.txt", text);
      const std::string out = dir_ + "/out.bin";
      const std::string cmd = "protoc --proto_path=" + shellQuote(kProtoDir) + " --encode=" + type +
                              " vncDebugMsg.proto < " + shellQuote(in) + " > " + shellQuote(out);
      EXPECT_EQ(system(cmd.c_str()), 0);
      return read(out);
   }
   // Runs a python3-protobuf script with the schema's module importable as vncDebugMsg_pb2.
   std::string python(const std::string &script)
   {
      const std::string gen = "protoc --proto_path=" + shellQuote(kProtoDir) +
                              " --python_out=" + shellQuote(dir_) + " vncDebugMsg.proto";
      EXPECT_EQ(system(gen.c_str()), 0);
      const std::string path = write("check.py", script);
      return peerOutput("cd " + shellQuote(dir_) + " && /usr/bin/python3 " + shellQuote(path));
   }

   std::string dir_;
};

template <typename Msg>
std::string packed(const Msg *msg, size_t (*size)(const Msg *),
                   size_t (*pack)(const Msg *, uint8_t *))
{
   std::string out(size(msg), '\0');
   EXPECT_EQ(pack(msg, reinterpret_cast<uint8_t *>(&out[0])), out.size());
   return out;
}

// A frame state with every field set, nested messages included.
struct FrameState {
   uint8_t maskBytes[3] = {0x01, 0x80, 0xff};
   uint8_t frames[2] = {7, 0};
   VNCDebugMsgBitmask mask;
   VNCDebugMsgFreqMap freq;
   VNCDebugMsgFrameState state;
   FrameState()
   {
      vncdebug_msg_bitmask__init(&mask);
      mask.width = 64;
      mask.height = 48;
      mask.order = 4;
      mask.mask = {sizeof maskBytes, maskBytes};
      vncdebug_msg_freq_map__init(&freq);
      freq.block_width = 4;
      freq.block_height = 3;
      freq.clock_start = 12.5;
      freq.tot_frames = 100;
      freq.max_block_frames = 9;
      freq.block_frames = {sizeof frames, frames};
      vncdebug_msg_frame_state__init(&state);
      state.screen_idx = -2;
      state.pump_time = 0.25;
      state.dirty_mask = &mask;
      state.freq_map = &freq;
      state.byte_budget = 4000000000u;
      state.max_fps = 60;
      state.bandwidth = 1e6;
      state.active_frame_interval = 0.5;
      state.active_frame_buffer_change_interval = 2;
      state.interactive_mode = 1;
      state.frame_id = 77;
   }
};

TEST_F(VNCDebugMsg, FrameStateDecodesWithProtoc)
{
   FrameState f;
   const std::string bytes =
       packed(&f.state, vncdebug_msg_frame_state__get_packed_size, vncdebug_msg_frame_state__pack);
   EXPECT_EQ(protocDecode("VNCDebugMsgFrameState", bytes),
             "screen_idx: -2\n"
             "pump_time: 0.25\n"
             "dirty_mask {\n"
             "  width: 64\n"
             "  height: 48\n"
             "  order: 4\n"
             "  mask: \"\\001\\200\\377\"\n"
             "}\n"
             "freq_map {\n"
             "  block_width: 4\n"
             "  block_height: 3\n"
             "  clock_start: 12.5\n"
             "  tot_frames: 100\n"
             "  max_block_frames: 9\n"
             "  block_frames: \"\\007\\000\"\n"
             "}\n"
             "byte_budget: 4000000000\n"
             "max_fps: 60\n"
             "bandwidth: 1000000\n"
             "active_frame_interval: 0.5\n"
             "active_frame_buffer_change_interval: 2\n"
             "interactive_mode: true\n"
             "frame_id: 77\n");
}

TEST_F(VNCDebugMsg, RegionEncoderStatesDecodeWithProtoc)
{
   // The switching encoder's state, with samples and the enum, in the oneof.
   VNCDebugMsgRegEncStateSwitch__EntropySample samples[2];
   VNCDebugMsgRegEncStateSwitch__EntropySample *samplePtrs[2] = {&samples[0], &samples[1]};
   for (int i = 0; i < 2; i++) {
      vncdebug_msg_reg_enc_state_switch__entropy_sample__init(&samples[i]);
      samples[i].x = i * 16;
      samples[i].y = -i;
      samples[i].entropy = 1.5 + i;
   }
   VNCDebugMsgRegEncStateSwitch sw;
   vncdebug_msg_reg_enc_state_switch__init(&sw);
   sw.active_child = VNCDEBUG_MSG_REG_ENC_STATE_SWITCH__ACTIVE_CHILD_TYPE__VIDEO;
   sw.active_child_name = const_cast<char *>("h264 4:2:0");
   sw.duration = 3.25;
   sw.n_entropy_samples = 2;
   sw.entropy_samples = samplePtrs;
   VNCDebugMsgRegEncState state;
   vncdebug_msg_reg_enc_state__init(&state);
   state.name = const_cast<char *>("Switch (Video)");
   state.screen_idx = 1;
   state.state_case = VNCDEBUG_MSG_REG_ENC_STATE__STATE_SWITCH;
   state.switch_ = &sw;
   EXPECT_EQ(protocDecode("VNCDebugMsgRegEncState",
                          packed(&state, vncdebug_msg_reg_enc_state__get_packed_size,
                                 vncdebug_msg_reg_enc_state__pack)),
             "name: \"Switch (Video)\"\n"
             "screen_idx: 1\n"
             "switch {\n"
             "  active_child: VIDEO\n"
             "  active_child_name: \"h264 4:2:0\"\n"
             "  duration: 3.25\n"
             "  entropy_samples {\n"
             "    entropy: 1.5\n"
             "  }\n"
             "  entropy_samples {\n"
             "    x: 16\n"
             "    y: -1\n"
             "    entropy: 2.5\n"
             "  }\n"
             "}\n");

   // The H.264 state: the repeated levels travel packed (one length-delimited field 3).
   uint32_t levels[3] = {20, 30, 300};
   uint8_t qpMap[2] = {1, 2};
   VNCDebugMsgRegEncStateH264 h264;
   vncdebug_msg_reg_enc_state_h264__init(&h264);
   h264.frame_mb_width = 120;
   h264.n_qp_levels = 3;
   h264.qp_levels = levels;
   h264.qp_max = 51;
   h264.qp_map = {2, qpMap};
   const std::string h264Bytes = packed(&h264, vncdebug_msg_reg_enc_state_h264__get_packed_size,
                                        vncdebug_msg_reg_enc_state_h264__pack);
   EXPECT_EQ(h264Bytes.substr(2, 6), std::string("\x1a\x04\x14\x1e\xac\x02", 6));
   EXPECT_EQ(protocDecode("VNCDebugMsgRegEncStateH264", h264Bytes),
             "frame_mb_width: 120\nqp_levels: 20\nqp_levels: 30\nqp_levels: 300\nqp_max: 51\n"
             "qp_map: \"\\001\\002\"\n");

   // An empty state in the oneof is present, with no bytes of its own.
   VNCDebugMsgRegEncStateFlarnCodec flarn;
   vncdebug_msg_reg_enc_state_flarn_codec__init(&flarn);
   vncdebug_msg_reg_enc_state__init(&state);
   state.state_case = VNCDEBUG_MSG_REG_ENC_STATE__STATE_FLARN_CODEC;
   state.flarn_codec = &flarn;
   EXPECT_EQ(protocDecode("VNCDebugMsgRegEncState",
                          packed(&state, vncdebug_msg_reg_enc_state__get_packed_size,
                                 vncdebug_msg_reg_enc_state__pack)),
             "flarn_codec {\n}\n");
}

TEST_F(VNCDebugMsg, ProtocEncodingsUnpackHere)
{
   const std::string bytes = protocEncode("VNCDebugMsgClientRequest",
                                          "frame_state: true\nreg_enc_state_h264_qp_map: true\n"
                                          "frame_state_freq_map: false\n");
   VNCDebugMsgClientRequest *req = vncdebug_msg_client_request__unpack(
       nullptr, bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()));
   ASSERT_NE(req, nullptr);
   EXPECT_TRUE(req->frame_state);
   EXPECT_FALSE(req->frame_state_dirty_mask);
   EXPECT_FALSE(req->frame_state_freq_map);
   EXPECT_FALSE(req->reg_enc_state);
   EXPECT_TRUE(req->reg_enc_state_h264_qp_map);
   vncdebug_msg_client_request__free_unpacked(req, nullptr);

   const std::string st =
       protocEncode("VNCDebugMsgRegEncState",
                    "name: \"adaptive\"\nscreen_idx: 3\nh264 { qp_levels: [1, 2, 70000] "
                    "frame_mb_height: 68 }\n");
   VNCDebugMsgRegEncState *state = vncdebug_msg_reg_enc_state__unpack(
       nullptr, st.size(), reinterpret_cast<const uint8_t *>(st.data()));
   ASSERT_NE(state, nullptr);
   EXPECT_STREQ(state->name, "adaptive");
   EXPECT_EQ(state->screen_idx, 3);
   ASSERT_EQ(state->state_case, VNCDEBUG_MSG_REG_ENC_STATE__STATE_H264);
   EXPECT_EQ(state->h264->frame_mb_height, 68u);
   ASSERT_EQ(state->h264->n_qp_levels, 3u);
   EXPECT_EQ(state->h264->qp_levels[2], 70000u);
   vncdebug_msg_reg_enc_state__free_unpacked(state, nullptr);
}

TEST_F(VNCDebugMsg, CrossCheckWithPythonProtobuf)
{
   FrameState f;
   const std::string path =
       write("frame.bin", packed(&f.state, vncdebug_msg_frame_state__get_packed_size,
                                 vncdebug_msg_frame_state__pack));
   const std::string out =
       python("import vncDebugMsg_pb2 as m\n"
              "s = m.VNCDebugMsgFrameState()\n"
              "s.ParseFromString(open('" +
              path +
              "', 'rb').read())\n"
              "print(s.screen_idx, s.pump_time, s.dirty_mask.width, s.dirty_mask.mask.hex(),\n"
              "      s.freq_map.clock_start, s.freq_map.block_frames.hex(), s.byte_budget,\n"
              "      s.interactive_mode, s.frame_id)\n"
              "r = m.VNCDebugMsgRegEncState(name='NVIDIA NvEnc HEVC 4:4:4', screen_idx=2)\n"
              "r.switch.active_child = m.VNCDebugMsgRegEncStateSwitch.VIDEO\n"
              "e = r.switch.entropy_samples.add(x=5, y=6, entropy=0.125)\n"
              "r.switch.freq_mask.order = 2\n"
              "open('state.bin', 'wb').write(r.SerializeToString())\n");
   EXPECT_EQ(out, "-2 0.25 64 0180ff 12.5 0700 4000000000 True 77\n");

   const std::string st = read(dir_ + "/state.bin");
   VNCDebugMsgRegEncState *state = vncdebug_msg_reg_enc_state__unpack(
       nullptr, st.size(), reinterpret_cast<const uint8_t *>(st.data()));
   ASSERT_NE(state, nullptr);
   EXPECT_STREQ(state->name, "NVIDIA NvEnc HEVC 4:4:4");
   ASSERT_EQ(state->state_case, VNCDEBUG_MSG_REG_ENC_STATE__STATE_SWITCH);
   EXPECT_EQ(state->switch_->active_child,
             VNCDEBUG_MSG_REG_ENC_STATE_SWITCH__ACTIVE_CHILD_TYPE__VIDEO);
   ASSERT_EQ(state->switch_->n_entropy_samples, 1u);
   EXPECT_EQ(state->switch_->entropy_samples[0]->y, 6);
   EXPECT_EQ(state->switch_->entropy_samples[0]->entropy, 0.125);
   ASSERT_NE(state->switch_->freq_mask, nullptr);
   EXPECT_EQ(state->switch_->freq_mask->order, 2u);
   EXPECT_EQ(state->switch_->freq_map, nullptr);
   vncdebug_msg_reg_enc_state__free_unpacked(state, nullptr);
}

TEST_F(VNCDebugMsg, MalformedInputIsRefused)
{
   const std::vector<std::string> bad = {
       std::string("\x0a", 1),             // a length-delimited field without its length
       std::string("\x0a\x05\x01", 3),     // a length past the end
       std::string("\x18\xff\xff\xff", 4), // an unterminated varint
       std::string("\x22\x02\x08", 3),     // a nested message cut short
       std::string("\x0f", 1),             // wire type 7
   };
   for (const std::string &b : bad) {
      EXPECT_EQ(vncdebug_msg_frame_state__unpack(nullptr, b.size(),
                                                 reinterpret_cast<const uint8_t *>(b.data())),
                nullptr)
          << testing::PrintToString(b);
   }
   VNCDebugMsgBitmask *empty = vncdebug_msg_bitmask__unpack(nullptr, 0, nullptr);
   ASSERT_NE(empty, nullptr) << "the empty message is valid";
   EXPECT_EQ(empty->width, 0u);
   vncdebug_msg_bitmask__free_unpacked(empty, nullptr);
}

TEST(VNCDebugMsgExports, SharedLibraryExportsTheGeneratedFunctions)
{
   void *lib = dlopen(FLARNREC_SO, RTLD_NOW | RTLD_LOCAL);
   ASSERT_NE(lib, nullptr) << dlerror();
   const char *messages[] = {
       "vncdebug_msg_client_request",
       "vncdebug_msg_bitmask",
       "vncdebug_msg_freq_map",
       "vncdebug_msg_frame_state",
       "vncdebug_msg_reg_enc_state",
       "vncdebug_msg_reg_enc_state_adaptive",
       "vncdebug_msg_reg_enc_state_flarn_codec",
       "vncdebug_msg_reg_enc_state_h264",
       "vncdebug_msg_reg_enc_state_hevc",
       "vncdebug_msg_reg_enc_state_nvenc",
       "vncdebug_msg_reg_enc_state_switch",
   };
   const char *suffixes[] = {"__init",   "__get_packed_size", "__pack",      "__pack_to_buffer",
                             "__unpack", "__free_unpacked",   "__descriptor"};
   for (const char *m : messages) {
      for (const char *s : suffixes) {
         const std::string name = std::string(m) + s;
         EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
      }
   }
   EXPECT_NE(dlsym(lib, "vncdebug_msg_reg_enc_state_switch__entropy_sample__init"), nullptr);
   dlclose(lib);
}

} // namespace
