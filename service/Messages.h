// The JSON reply records of the HTTP API. Every field is a text and is always written, in the
// order of the fields; forEachField gives the JSON key of each member in that order.
#pragma once

#include <string>

namespace qor {

// Keys are written exactly as passed to f, so their case differs from member to member: "cardno"
// but "CardType", "photobase64" but "EngName".
struct CardMsg {
  std::string Code, RetCode, RetMssage, ErrMsg, Name, Sex, Nation, Born, Address, CardNo, UserLifeB, UserLifeE, Police,
      CardType, EngName, CertVol, PassID, IssuesTimes, FpDescribe, FpData, PhotoBase64, FrontImg, BackImg;

  template <typename F>
  void forEachField(F&& f) const {
    // The built-in comma operator runs the calls left to right, which gives the field order; f's
    // result is discarded, and a result type with an overloaded comma would change that.
    f("code", Code), f("retcode", RetCode), f("retmsg", RetMssage), f("errmsg", ErrMsg), f("name", Name), f("sex", Sex),
        f("nation", Nation), f("born", Born), f("address", Address), f("cardno", CardNo), f("userlifeb", UserLifeB),
        f("userlifee", UserLifeE), f("police", Police), f("CardType", CardType), f("EngName", EngName),
        f("CertVol", CertVol), f("PassID", PassID), f("IssuesTimes", IssuesTimes), f("FpDescribe", FpDescribe),
        f("FpData", FpData), f("photobase64", PhotoBase64), f("frontImg", FrontImg), f("backImg", BackImg);
  }
};

// RetCardMsg below is this record with "code" written first.
struct RetMsg {
  std::string RetCode, RetMssage, ErrMsg;

  template <typename F>
  void forEachField(F&& f) const {
    f("retcode", RetCode), f("retmsg", RetMssage), f("errmsg", ErrMsg);
  }
};

struct RetCardMsg {
  std::string Code, RetCode, RetMssage, ErrMsg;

  template <typename F>
  void forEachField(F&& f) const {
    f("code", Code), f("retcode", RetCode), f("retmsg", RetMssage), f("errmsg", ErrMsg);
  }
};

// Only the status code and the two images, with no retmsg or errmsg.
struct RetImageMsg {
  std::string RetCode, FrontImg, BackImg;

  template <typename F>
  void forEachField(F&& f) const {
    f("retcode", RetCode), f("frontImg", FrontImg), f("backImg", BackImg);
  }
};

// Member Data is written under the lowercase key "data", while the other fields keep their
// capitals.
struct RetM1Msg {
  std::string RetCode, RetMssage, ErrMsg, CardSn1, CardSn2, Size, Data;

  template <typename F>
  void forEachField(F&& f) const {
    f("retcode", RetCode), f("retmsg", RetMssage), f("errmsg", ErrMsg), f("CardSn1", CardSn1), f("CardSn2", CardSn2),
        f("Size", Size), f("data", Data);
  }
};

// FpBmpImg and FpFeature are keyed by their member names.
struct FpMsg {
  std::string RetCode, RetMssage, ErrMsg, Score, FpBmpImg, FpFeature;

  template <typename F>
  void forEachField(F&& f) const {
    f("retcode", RetCode), f("retmsg", RetMssage), f("errmsg", ErrMsg), f("score", Score), f("FpBmpImg", FpBmpImg),
        f("FpFeature", FpFeature);
  }
};

// Holds both "ScanScore" and a lowercase "score", as FpMsg does for its one score.
struct FpMatchMsg {
  std::string RetCode, RetMssage, ErrMsg, ScanScore, Score, Finger;

  template <typename F>
  void forEachField(F&& f) const {
    f("retcode", RetCode), f("retmsg", RetMssage), f("errmsg", ErrMsg), f("ScanScore", ScanScore), f("score", Score),
        f("Finger", Finger);
  }
};

// Written with a capital "Score", unlike "score" in FpMsg and FpMatchMsg.
struct FaceMatchRet {
  std::string RetCode, RetMssage, Score, CamImg;

  template <typename F>
  void forEachField(F&& f) const {
    f("retcode", RetCode), f("retmsg", RetMssage), f("Score", Score), f("CamImg", CamImg);
  }
};

}  // namespace qor
