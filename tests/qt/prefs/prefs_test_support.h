#pragma once
// What the preferences tests share: the message-box answerer for windows that ask or warn
// modally, and a packed settings tree written the way the engine writes it.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/byte_stream.h"
#include "common/msgpack.h"

namespace prefs_testing {

// While it lives, answers every message box that opens with the button of the given role
// (or closes it) and records the boxes' texts.
class BoxAnswerer {
public:
  explicit BoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::NoButton) : answer_(answer) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        texts.push_back(box->text().toStdString());
        QAbstractButton* button = answer_ != QMessageBox::NoButton ? box->button(answer_) : nullptr;
        if (button)
          button->click();
        else
          box->reject();
      }
    });
    timer_.start();
  }
  std::vector<std::string> texts;

private:
  QMessageBox::StandardButton answer_;
  QTimer timer_;
};

// Writes a packed descriptor table and settings tree.
class FmInfoWriter {
public:
  FmInfoWriter() : pack_(std::make_shared<NV::ByteStreamBuffer>(&bytes_, NV::ByteStream::kModeAppend)) {}
  struct Descriptor {
    int type, kind, flags;
    const char* key;
    const char* label;
    const char* options;
  };
  void schema(const std::vector<Descriptor>& descriptors) {
    descriptors_ = descriptors;
    pack_.writeInt32(int32_t(descriptors.size()));
    for (const Descriptor& d : descriptors) {
      pack_.writeChar(uint8_t(d.type));
      pack_.writeChar(uint8_t(d.kind));
      pack_.writeChar(uint8_t(d.flags));
      pack_.writeInt64(0);
      pack_.writeInt64(1000);
      pack_.writeString(d.key);
      pack_.writeString(d.label);
      pack_.writeString((std::string("Help of ") + d.label).c_str());
      pack_.writeString(d.options);
    }
  }
  struct Value {
    int descriptor;
    int64_t value;
    int flags;
  };
  void node(const char* path, const char* title, const std::vector<Value>& values, bool leaf = false) {
    pack_.writeString(path);
    pack_.writeString(title);
    pack_.writeInt32(1);
    const uint8_t mask = 1;
    pack_.writeBinary(&mask, 1);
    pack_.writeChar(leaf ? 1 : 0);
    pack_.writeChar(4);
    pack_.writeChar(0);
    pack_.writeInt32(int32_t(values.size()));
    for (const Value& v : values) {
      pack_.writeInt32(v.descriptor);
      switch (descriptors_[size_t(v.descriptor)].type) {
        case 0: pack_.writeChar(uint8_t(v.value)); break;
        case 1: pack_.writeInt32(int32_t(v.value)); break;
        case 2: pack_.writeInt64(v.value); break;
        case 3: pack_.writeString(std::to_string(v.value).c_str()); break;
        default: pack_.writeFloat(float(v.value)); break;
      }
      pack_.writeInt32(v.flags);
    }
  }
  NV::Buffer buffer() const { return NV::Buffer(bytes_.data(), bytes_.size()); }

private:
  NV::Buffer bytes_;
  NV::MsgPack pack_;
  std::vector<Descriptor> descriptors_;
};

}  // namespace prefs_testing
