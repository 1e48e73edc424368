// morvex-standin-cad: a stand-in CAD application for the automation client's tests. A small
// out-of-process COM server (LocalServer32) that offers the object model the client speaks,
// through a hand-written IDispatch with a name table per object, and writes every call it
// receives to a log in the recording backend's format, one line a call, flushed at once.
//
//   morvex-standin-cad register --prog-id ID --log FILE [--fail CALL[:N]] [--fail-text TEXT]
//       registers the server under ID (the base ProgID or one versioned
//       form), to be started by CoCreateInstance with the options given; then ends
//   morvex-standin-cad unregister
//       removes the base ProgID, its versioned forms 16 to 40 and the server's class
//   morvex-standin-cad run --prog-id ID --log FILE [...]
//       a running instance: announces its application object in the running-object table
//       (what attach finds), signals the ready event and serves until the quit event
//   morvex-standin-cad serve --prog-id ID --log FILE [...] -Embedding
//       what COM starts for a create: serves until the last reference is gone
//
// --fail CALL[:N] makes the N-th call of that kind (every one without N) fail with
// DISP_E_EXCEPTION and an EXCEPINFO whose description is TEXT. CALL is a call name of the
// log ("AddText"). Arguments of the wrong type or count, or members an object lacks, are
// refused and logged as "protocol error: ..." lines, so that a comparison of logs shows them.
//
// While it runs, the server owns the named mutex kAliveMutex; a test waits for it to learn
// that the server has ended (and so that the client released every object).

#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cad/com/com_text.h"
#include "cad/recording.h"
#include "com/standin_names.h"

// COM objects are released through their interface, never deleted through it, so the
// interfaces' destructors need not be virtual.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

using morvex::cad::CallKind;
using morvex::cad::CallName;
using morvex::cad::MakeCall;
using morvex::cad::RecordedCall;
using morvex::cad::com::Utf8FromWide;
using morvex::cad::com::WideFromUtf8;
using morvex::com_test::kAliveMutex;
using morvex::com_test::kBaseProgId;
using morvex::com_test::kQuitEvent;
using morvex::com_test::kReadyEvent;
using morvex::com_test::StandInClsid;

// Filled by main from the command line. For a server that COM starts, that is the command Register
// wrote, so a failure rule given at registration reaches a process the test never starts itself.
struct Options {
    std::string mode;
    std::string prog_id;
    std::wstring log;
    std::optional<CallKind> fail_kind;
    // Which call of fail_kind fails, counted from 1; 0 fails every one of them.
    int64_t fail_nth = 0;
    std::string fail_text = "the stand-in CAD application refused the call";
};

// Everything the server has seen: the log, the failure rule and the count of references held
// from outside (by COM on behalf of clients), which ends a served instance when it drops to 0.
class Server {
  public:
    explicit Server(Options options) : options_(std::move(options)) {
        // Opened for appending, so a second server started with the same log adds to it instead of
        // wiping the lines of the first.
        log_ = ::_wfopen(options_.log.c_str(), L"ab");
    }
    ~Server() {
        if (log_ != nullptr) std::fclose(log_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool LogOpen() const { return log_ != nullptr; }
    const Options& options() const { return options_; }

    void Line(const std::string& line) {
        if (log_ == nullptr) return;
        std::fputs(line.c_str(), log_);
        std::fputc('\n', log_);
        // Flushed line by line so that a test can read the log while the server still runs, and
        // nothing is lost if the process is ended from outside.
        std::fflush(log_);
    }

    // Logs `call`, failed when `refused` or when the failure rule picks it; returns whether it
    // failed. A failed Add names no entity.
    bool Record(RecordedCall call, bool refused) {
        // Only calls of the chosen kind are counted. With AddText:3 the first two AddText calls
        // raise fail_seen_ to 1 and 2 and pass, the third matches and fails, and the fourth passes
        // again. A call already refused by its caller is counted as well, and stays refused.
        if (options_.fail_kind && *options_.fail_kind == call.kind) {
            ++fail_seen_;
            if (options_.fail_nth == 0 || fail_seen_ == options_.fail_nth) refused = true;
        }
        call.failed = refused;
        if (refused && IsAdd(call.kind)) call.entity = 0;
        Line(call.Line());
        return refused;
    }

    // Whether a client had the application created (COM's create reached the factory).
    bool Created() const { return created_; }
    // Set by the factory and read by Serve, which gives up after a minute only while this is still
    // false.
    void MarkCreated() { created_ = true; }

    // Looks at the next number without taking it; EntityMade takes it once the Add has succeeded.
    // After four entities this gives 5, and if that Add is refused the next one is offered 5
    // again, so numbers have no gaps.
    int64_t NextEntity() const { return entities_ + 1; }
    void EntityMade() { ++entities_; }

    // One count over all objects of the model plus LockServer locks, kept beside each object's own
    // count. It needs no lock because the single-threaded apartment brings every call in on the
    // thread that pumps messages.
    void Hold() { ++references_; }
    void Drop() {
        // Posts WM_QUIT, which Serve finds in its message loop. An instance in run mode ignores
        // the drop to zero and waits for its quit event or the lifetime limit.
        if (--references_ == 0 && options_.mode == "serve") ::PostQuitMessage(0);
    }

  private:
    static bool IsAdd(CallKind kind) {
        return kind == CallKind::kAddPoint || kind == CallKind::kAddText ||
               kind == CallKind::kAddLine || kind == CallKind::kAddLightWeightPolyline ||
               kind == CallKind::kAdd3DPoly;
    }

    Options options_;
    std::FILE* log_ = nullptr;
    // Calls of fail_kind seen so far, failed or not.
    int64_t fail_seen_ = 0;
    int64_t entities_ = 0;
    int64_t references_ = 0;
    bool created_ = false;
};

// COM calls the objects with no context of ours, so they find the log and the counts here. Run
// sets it before any object exists and clears it only after COM is shut down, because a late
// Release still calls Drop through it.
Server* g_server = nullptr;

enum class Access { kGet, kPut, kMethod };

// One row of an object's name table. Its position in the table plus one is the DISPID the client
// gets.
struct Member {
    const wchar_t* name;
    Access access;
};

// A reply to one Invoke: the HRESULT, and for a refused call the EXCEPINFO's description.
HRESULT Refuse(EXCEPINFO* info, const std::string& description) {
    // A caller may pass no EXCEPINFO; it then learns only that the call failed, without the
    // description.
    if (info != nullptr) {
        *info = EXCEPINFO{};
        info->scode = E_FAIL;
        // Both strings are allocated as BSTRs because the receiver of an EXCEPINFO frees them.
        info->bstrSource = ::SysAllocString(L"Morvex stand-in CAD");
        const std::wstring wide = WideFromUtf8(description);
        info->bstrDescription = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    }
    return DISP_E_EXCEPTION;
}

// Logs the complaint and gives `result` back unchanged, so that a caller can log and return in one
// expression. The line matches no recorded call, so comparing logs stops at it.
HRESULT ProtocolError(const std::string& what, HRESULT result) {
    g_server->Line("protocol error: " + what);
    return result;
}

std::string Narrow(const wchar_t* text) { return Utf8FromWide(text); }

// The arguments of one call, first to last (Invoke hands them over last to first).
class Arguments {
  public:
    // Keeps a reference to the DISPPARAMS, so an Arguments is good only during the Invoke that
    // made it.
    Arguments(const DISPPARAMS& params, std::string member)
        : params_(params), member_(std::move(member)) {}
    UINT size() const { return params_.cArgs; }
    // Turns the order round: of three arguments, index 0 reads rgvarg[2] and index 2 reads
    // rgvarg[0]. The index is not checked, so the count has to be verified first, by Invoke for
    // properties and by Count for methods.
    const VARIANT& operator[](UINT i) const { return params_.rgvarg[params_.cArgs - 1 - i]; }

    std::optional<std::string> Text(UINT i) const {
        const VARIANT& v = (*this)[i];
        // The type has to match exactly. Nothing is converted, as a real application might do, so
        // that a client sending the wrong type is noticed.
        if (v.vt != VT_BSTR) return Bad(i, "a string");
        // The length is taken from the BSTR itself and not from a search for the ending zero.
        return Utf8FromWide({v.bstrVal, ::SysStringLen(v.bstrVal)});
    }
    std::optional<double> Number(UINT i) const {
        const VARIANT& v = (*this)[i];
        if (v.vt != VT_R8) return Bad(i, "a double");
        return v.dblVal;
    }
    std::optional<int16_t> Short(UINT i) const {
        const VARIANT& v = (*this)[i];
        if (v.vt != VT_I2) return Bad(i, "a 16-bit integer");
        return v.iVal;
    }
    std::optional<bool> Boolean(UINT i) const {
        const VARIANT& v = (*this)[i];
        if (v.vt != VT_BOOL) return Bad(i, "a Boolean");
        // Automation's true is -1, not 1, so the value is compared with VARIANT_FALSE.
        return v.boolVal != VARIANT_FALSE;
    }
    // A one-dimensional SAFEARRAY of doubles from index 0; `count` 0 takes any length that is a
    // multiple of `multiple`.
    std::optional<std::vector<double>> Doubles(UINT i, ULONG count, ULONG multiple = 2) const {
        const VARIANT& v = (*this)[i];
        // The dimension is checked before the bounds, since the code below reads dimension 1 only
        // and copies one flat run of doubles.
        if (v.vt != (VT_ARRAY | VT_R8) || v.parray == nullptr || ::SafeArrayGetDim(v.parray) != 1) {
            return Bad(i, "a SAFEARRAY of doubles");
        }
        LONG low = 0;
        // These starting values describe an empty array: -1 - 0 + 1 is a length of 0.
        LONG high = -1;
        ::SafeArrayGetLBound(v.parray, 1, &low);
        ::SafeArrayGetUBound(v.parray, 1, &high);
        const ULONG length = static_cast<ULONG>(high - low + 1);
        // With `count` 3 only a length of 3 passes. With `count` 0 and `multiple` 3, 9 doubles
        // pass and 7 are refused, as 7 % 3 is 1. An empty array passes there too, because 0 is a
        // multiple of anything.
        if (low != 0 || (count != 0 && length != count) || (count == 0 && length % multiple != 0)) {
            return Bad(i, count != 0
                              ? "an array of " + std::to_string(count) + " from index 0"
                              : "an array of " + std::to_string(multiple) + "n from index 0");
        }
        std::vector<double> numbers(length);
        void* data = nullptr;
        // The array has to be locked while its data is read, and unlocked again after the copy. An
        // empty array has nothing to copy and skips both.
        if (length > 0 && SUCCEEDED(::SafeArrayAccessData(v.parray, &data))) {
            std::memcpy(numbers.data(), data, length * sizeof(double));
            ::SafeArrayUnaccessData(v.parray);
        }
        return numbers;
    }

  private:
    // Returns nullopt, which converts to whichever optional the caller gives back. The S_OK is
    // thrown away; the caller of the reader picks the HRESULT. Arguments are numbered from 1 in
    // the message.
    std::nullopt_t Bad(UINT i, const std::string& wanted) const {
        ProtocolError(member_ + " argument " + std::to_string(i + 1) + " is not " + wanted +
                          " (vt " + std::to_string((*this)[i].vt) + ")",
                      S_OK);
        return std::nullopt;
    }
    const DISPPARAMS& params_;
    std::string member_;
};

// An object of the model: reference counting, the name table and the checks of Invoke that
// every member shares (access kind and argument count); Handle does the member's work.
class Object : public IDispatch {
  public:
    Object() = default;
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        // Both interfaces give the same pointer, as COM requires: clients compare IUnknown
        // pointers to tell whether two references mean one object.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        // Each reference counts twice, for this object's life and for the server's.
        g_server->Hold();
        return ++references_;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        // Unreferenced may delete the object, so it comes last and the count to return is kept in
        // a local. No member may be touched after it.
        const ULONG left = --references_;
        g_server->Drop();
        if (left == 0) Unreferenced();
        return left;
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        // Zero says there is no type information, which agrees with GetTypeInfo's E_NOTIMPL.
        // Clients have to work through GetIDsOfNames and Invoke.
        if (count != nullptr) *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override {
        // The first name is the member; further ones would be names of its parameters, and the
        // tables here hold none.
        if (count != 1) return ProtocolError("GetIDsOfNames with named arguments", E_INVALIDARG);
        const auto members = Members();
        for (size_t i = 0; i < members.size(); ++i) {
            // Automation names are matched without regard to case.
            if (::_wcsicmp(names[0], members[i].name) == 0) {
                // Numbered from 1 because 0 is DISPID_VALUE, the default member, and negative
                // numbers are reserved. Invoke takes the 1 off again.
                ids[0] = static_cast<DISPID>(i + 1);
                return S_OK;
            }
        }
        ids[0] = DISPID_UNKNOWN;
        return ProtocolError(Kind() + " has no member " + Narrow(names[0]), DISP_E_UNKNOWNNAME);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* info, UINT*) override {
        const auto members = Members();
        // The id comes from the client, so it is checked before it indexes the table. Zero and the
        // reserved negative ids fail here as well.
        if (id < 1 || static_cast<size_t>(id) > members.size() || params == nullptr) {
            return ProtocolError(Kind() + " has no member " + std::to_string(id),
                                 DISP_E_MEMBERNOTFOUND);
        }
        const Member& member = members[static_cast<size_t>(id - 1)];
        const std::string name = Narrow(member.name);
        switch (member.access) {
            case Access::kGet:
                // Tests only the property-get bit, because many Automation clients set the method
                // bit along with it when they read a property.
                if ((flags & DISPATCH_PROPERTYGET) == 0 || params->cArgs != 0) {
                    return ProtocolError(name + " is read as a property, without arguments",
                                         DISP_E_MEMBERNOTFOUND);
                }
                break;
            case Access::kPut:
                // Automation passes the new value of a property as one argument named
                // DISPID_PROPERTYPUT. The flags must be exactly a put, so putting by reference is
                // refused too.
                if (flags != DISPATCH_PROPERTYPUT || params->cArgs != 1 ||
                    params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
                    return ProtocolError(name + " is set as a property, with one value",
                                         DISP_E_MEMBERNOTFOUND);
                }
                break;
            case Access::kMethod:
                // Methods take their arguments by position. How many is left to Handle, since the
                // table does not say.
                if ((flags & DISPATCH_METHOD) == 0 || params->cNamedArgs != 0) {
                    return ProtocolError(name + " is called as a method", DISP_E_MEMBERNOTFOUND);
                }
                break;
        }
        // Makes the result an empty VARIANT first, so that a refused call or one without a value
        // leaves nothing undefined for the client to clear.
        if (result != nullptr) ::VariantInit(result);
        return Handle(static_cast<size_t>(id - 1), Arguments(*params, name), result, info);
    }

  protected:
    // Objects the server keeps (application, document, tables, layers) outlive their
    // references; an entity is gone with its last one.
    virtual void Unreferenced() {}
    // The order must stay the same for the whole life of an object: a client may keep a DISPID
    // from one call and use it in a later one, and the DISPID is only a position in this list.
    virtual std::vector<Member> Members() const = 0;
    virtual std::string Kind() const = 0;
    // Member `index` of Members() with its arguments checked for count only.
    virtual HRESULT Handle(size_t index, const Arguments& args, VARIANT* result,
                           EXCEPINFO* info) = 0;

    // Methods need this before they read any argument. Properties do not, as Invoke has already
    // held them to none or one.
    static HRESULT Count(const Arguments& args, UINT wanted, const std::string& member) {
        if (args.size() == wanted) return S_OK;
        return ProtocolError(member + " takes " + std::to_string(wanted) + " arguments, not " +
                                 std::to_string(args.size()),
                             DISP_E_BADPARAMCOUNT);
    }

    // Hands `object` out as the call's result.
    static HRESULT Return(VARIANT* result, Object* object) {
        // Taking and dropping one reference frees a newly made entity, whose count is still 0 and
        // which nobody else knows. Objects the server keeps come through it unchanged.
        if (result == nullptr) {
            object->AddRef();
            object->Release();
            return ProtocolError("a call that returns an object has no place for it", E_POINTER);
        }
        // This reference belongs to the caller, who releases it. A new entity goes from 0 to 1
        // here.
        object->AddRef();
        result->vt = VT_DISPATCH;
        result->pdispVal = object;
        return S_OK;
    }

  private:
    // Starts at 0 and not 1: creating an object hands out no reference, only Return and
    // QueryInterface do.
    ULONG references_ = 0;
};

// One entity added to model space. Which members it has depends on its kind.
class Entity : public Object {
  public:
    enum class Type { kPoint, kText, kLine, kPolyline, kPolyline3D };
    Entity(Type type, int64_t id) : type_(type), id_(id) {}

  protected:
    // Entities are made with new in ModelSpace::Handle and owned by nobody but their references.
    // Only the object goes; its number is not given out again.
    void Unreferenced() override { delete this; }

  protected:
    // The same DISPID means different members on different kinds: 2 is Elevation on a polyline,
    // Closed on a 3-D polyline and Alignment on a text. The list depends only on type_, which
    // never changes, so ids stay valid for an entity.
    std::vector<Member> Members() const override {
        std::vector<Member> members{{L"Layer", Access::kPut}};
        if (type_ == Type::kPolyline) members.push_back({L"Elevation", Access::kPut});
        if (type_ == Type::kPolyline3D) members.push_back({L"Closed", Access::kPut});
        if (type_ == Type::kText) {
            members.push_back({L"Alignment", Access::kPut});
            members.push_back({L"TextAlignmentPoint", Access::kPut});
            members.push_back({L"Rotation", Access::kPut});
            members.push_back({L"Update", Access::kMethod});
        }
        return members;
    }
    std::string Kind() const override {
        switch (type_) {
            case Type::kPoint:
                return "a point";
            case Type::kText:
                return "a text";
            case Type::kLine:
                return "a line";
            case Type::kPolyline:
                return "a polyline";
            case Type::kPolyline3D:
                return "a 3-D polyline";
        }
        return "an entity";
    }
    HRESULT Handle(size_t index, const Arguments& args, VARIANT*, EXCEPINFO* info) override {
        // Works by name and not by index, because the index of a member depends on the kind of
        // entity.
        const std::string name = Narrow(Members()[index].name);
        RecordedCall call;
        if (name == "Layer") {
            const auto layer = args.Text(0);
            // A value of the wrong type returns before Record: the log gets only the protocol
            // error, and the failure rule does not count the call.
            if (!layer) return DISP_E_TYPEMISMATCH;
            call = MakeCall(CallKind::kSetLayer, id_, *layer);
        } else if (name == "Elevation" || name == "Rotation") {
            const auto value = args.Number(0);
            if (!value) return DISP_E_TYPEMISMATCH;
            call = MakeCall(name == "Elevation" ? CallKind::kSetElevation : CallKind::kSetRotation,
                            id_, {}, {*value});
        } else if (name == "Closed") {
            const auto closed = args.Boolean(0);
            if (!closed) return DISP_E_TYPEMISMATCH;
            // Recorded values are doubles, so a Boolean becomes 1 or 0.
            call = MakeCall(CallKind::kSetClosed, id_, {}, {*closed ? 1.0 : 0.0});
        } else if (name == "Alignment") {
            const auto value = args.Short(0);
            if (!value) return DISP_E_TYPEMISMATCH;
            call = MakeCall(CallKind::kSetAlignment, id_, {}, {static_cast<double>(*value)});
        } else if (name == "TextAlignmentPoint") {
            auto point = args.Doubles(0, 3);
            if (!point) return DISP_E_TYPEMISMATCH;
            call = MakeCall(CallKind::kSetTextAlignmentPoint, id_, {}, std::move(*point));
        } else {
            // Update is the only name left and the only method here, so it is the only one whose
            // argument count is still open.
            if (const HRESULT bad = Count(args, 0, name); FAILED(bad)) return bad;
            call = MakeCall(CallKind::kUpdate, id_);
        }
        // Passes false because nothing is wrong with the call itself; only the failure rule can
        // still refuse it.
        if (g_server->Record(std::move(call), false)) {
            return Refuse(info, g_server->options().fail_text);
        }
        return S_OK;
    }

  private:
    Type type_;
    int64_t id_;
};

class ModelSpace : public Object {
  public:
    ModelSpace() = default;

  protected:
    std::vector<Member> Members() const override {
        return {{L"AddPoint", Access::kMethod},
                {L"AddText", Access::kMethod},
                {L"AddLine", Access::kMethod},
                {L"AddLightWeightPolyline", Access::kMethod},
                {L"Add3DPoly", Access::kMethod}};
    }
    std::string Kind() const override { return "model space"; }
    HRESULT Handle(size_t index, const Arguments& args, VARIANT* result, EXCEPINFO* info) override {
        // Argument counts in the order of Members(). This array, that list and the cases of the
        // switch below go by the same index and have to change together.
        static constexpr UINT kArgs[] = {1, 3, 2, 1, 1};
        const std::string name = Narrow(Members()[index].name);
        if (const HRESULT bad = Count(args, kArgs[index], name); FAILED(bad)) return bad;
        RecordedCall call;
        Entity::Type type = Entity::Type::kPoint;
        // Taken before the call is recorded, since the log line carries the number, but used up
        // only by EntityMade.
        const int64_t id = g_server->NextEntity();
        switch (index) {
            case 0: {
                auto point = args.Doubles(0, 3);
                if (!point) return DISP_E_TYPEMISMATCH;
                call = MakeCall(CallKind::kAddPoint, id, {}, std::move(*point));
                break;
            }
            case 1: {
                const auto text = args.Text(0);
                auto point = args.Doubles(1, 3);
                const auto height = args.Number(2);
                // All three arguments are read before this check, so each one of the wrong type
                // gets its own line in the log.
                if (!text || !point || !height) return DISP_E_TYPEMISMATCH;
                // The recorded values of a text are x, y, z and then the height.
                point->push_back(*height);
                call = MakeCall(CallKind::kAddText, id, *text, std::move(*point));
                type = Entity::Type::kText;
                break;
            }
            case 2: {
                auto start = args.Doubles(0, 3);
                const auto end = args.Doubles(1, 3);
                if (!start || !end) return DISP_E_TYPEMISMATCH;
                // Joins the two ends into six values: a line from 0, 0, 0 to 1, 1, 0 is recorded
                // as 0, 0, 0, 1, 1, 0.
                start->insert(start->end(), end->begin(), end->end());
                call = MakeCall(CallKind::kAddLine, id, {}, std::move(*start));
                type = Entity::Type::kLine;
                break;
            }
            case 3: {
                // Takes any even number of doubles, an x and a y for each vertex. The height
                // arrives separately, through the entity's Elevation.
                auto xy = args.Doubles(0, 0);
                if (!xy) return DISP_E_TYPEMISMATCH;
                call = MakeCall(CallKind::kAddLightWeightPolyline, id, {}, std::move(*xy));
                type = Entity::Type::kPolyline;
                break;
            }
            default: {
                // Three doubles a vertex here, so the length has to divide by 3 instead of the
                // default 2.
                auto xyz = args.Doubles(0, 0, 3);
                if (!xyz) return DISP_E_TYPEMISMATCH;
                call = MakeCall(CallKind::kAdd3DPoly, id, {}, std::move(*xyz));
                type = Entity::Type::kPolyline3D;
                break;
            }
        }
        // A refused Add returns before EntityMade and before anything is created, so it leaves
        // neither an entity nor a gap in the numbers.
        if (g_server->Record(std::move(call), false)) {
            return Refuse(info, g_server->options().fail_text);
        }
        g_server->EntityMade();
        return Return(result, new Entity(type, id));
    }
};

class LayerObject : public Object {
  public:
    explicit LayerObject(std::string name) : name_(std::move(name)) {}

  protected:
    std::vector<Member> Members() const override { return {{L"Color", Access::kPut}}; }
    std::string Kind() const override { return "layer " + name_; }
    HRESULT Handle(size_t, const Arguments& args, VARIANT*, EXCEPINFO* info) override {
        const auto color = args.Short(0);
        if (!color) return DISP_E_TYPEMISMATCH;
        // A layer is recorded by its name, with entity number 0, since only entities in model
        // space are numbered.
        if (g_server->Record(MakeCall(CallKind::kSetColor, 0, name_, {static_cast<double>(*color)}),
                             false)) {
            return Refuse(info, g_server->options().fail_text);
        }
        color_ = *color;
        return S_OK;
    }

  private:
    std::string name_;
    int16_t color_ = 7;
};

class LayerTable : public Object {
  public:
    // Layer "0" is there from the start, so Item finds it without an Add. Any other name is
    // missing until it is added.
    LayerTable() { layers_.emplace("0", std::make_unique<LayerObject>("0")); }

  protected:
    std::vector<Member> Members() const override {
        return {{L"Item", Access::kMethod}, {L"Add", Access::kMethod}};
    }
    std::string Kind() const override { return "the layer table"; }
    HRESULT Handle(size_t index, const Arguments& args, VARIANT* result, EXCEPINFO* info) override {
        const std::string member = index == 0 ? "Item" : "Add";
        if (const HRESULT bad = Count(args, 1, member); FAILED(bad)) return bad;
        const auto name = args.Text(0);
        if (!name) return DISP_E_TYPEMISMATCH;
        auto found = layers_.find(*name);
        if (index == 0) {
            const bool missing = found == layers_.end();
            // A missing layer is passed as already refused, so the log shows Item as failed even
            // without a failure rule. The description then names the layer and takes precedence
            // over fail_text.
            if (g_server->Record(MakeCall(CallKind::kItem, 0, *name), missing)) {
                return Refuse(info, missing ? "layer \"" + *name + "\" not found"
                                            : g_server->options().fail_text);
            }
        } else {
            if (g_server->Record(MakeCall(CallKind::kAdd, 0, *name), false)) {
                return Refuse(info, g_server->options().fail_text);
            }
            // Adding a name that exists gives the existing layer.
            if (found == layers_.end()) {
                found = layers_.emplace(*name, std::make_unique<LayerObject>(*name)).first;
            }
        }
        // `found` is valid on both paths: a missing Item has returned above, and Add has filled it
        // in. The table goes on owning the layer, and the client only gets a counted reference.
        return Return(result, found->second.get());
    }

  private:
    std::map<std::string, std::unique_ptr<LayerObject>> layers_;
};

class DocumentObject : public Object {
  public:
    DocumentObject() = default;

  protected:
    std::vector<Member> Members() const override {
        return {{L"Layers", Access::kGet}, {L"ModelSpace", Access::kGet}};
    }
    std::string Kind() const override { return "the document"; }
    HRESULT Handle(size_t index, const Arguments&, VARIANT* result, EXCEPINFO* info) override {
        // Both members are property reads, and Invoke has already made sure that they come without
        // arguments.
        const CallKind kind = index == 0 ? CallKind::kLayers : CallKind::kModelSpace;
        if (g_server->Record(MakeCall(kind), false))
            return Refuse(info, g_server->options().fail_text);
        // Hands out a part of this object. That works because Unreferenced does nothing for tables
        // and model space: they live as long as the application, whatever their counts do.
        if (index == 0) return Return(result, &layers_);
        return Return(result, &space_);
    }

  private:
    LayerTable layers_;
    ModelSpace space_;
};

class ApplicationObject : public Object {
  public:
    ApplicationObject() = default;

  protected:
    std::vector<Member> Members() const override {
        return {{L"Visible", Access::kPut},
                {L"ActiveDocument", Access::kGet},
                {L"ZoomExtents", Access::kMethod}};
    }
    std::string Kind() const override { return "the application"; }
    HRESULT Handle(size_t index, const Arguments& args, VARIANT* result, EXCEPINFO* info) override {
        bool failed = false;
        // Visible is the only member with a value to check. The branches only record the call, and
        // the refusal is handled once for all of them below.
        if (index == 0) {
            const auto visible = args.Boolean(0);
            if (!visible) return DISP_E_TYPEMISMATCH;
            failed = g_server->Record(
                MakeCall(CallKind::kSetVisible, 0, {}, {*visible ? 1.0 : 0.0}), false);
        } else if (index == 1) {
            failed = g_server->Record(MakeCall(CallKind::kActiveDocument), false);
        } else {
            if (const HRESULT bad = Count(args, 0, "ZoomExtents"); FAILED(bad)) return bad;
            failed = g_server->Record(MakeCall(CallKind::kZoomExtents), false);
        }
        if (failed) return Refuse(info, g_server->options().fail_text);
        if (index == 1) return Return(result, &document_);
        return S_OK;
    }

  private:
    DocumentObject document_;
};

// What COM asks for the application when a client creates it. It exists only in serve mode; a
// running instance is found through the running-object table and so logs no Create line.
class Factory : public IClassFactory {
  public:
    explicit Factory(ApplicationObject& application) : application_(application) {}
    virtual ~Factory() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The factory lives on the stack of main for as long as it is registered.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    // AddRef and Release give fixed numbers and leave the server's count alone, so COM's own hold
    // on the factory cannot keep a served instance running.
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        // An object cannot be aggregated into one that lives in another process.
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        // Turns off the one-minute limit in Serve; from here on the client's references decide how
        // long the server lives.
        g_server->MarkCreated();
        g_server->Record(MakeCall(CallKind::kCreate, 0, g_server->options().prog_id), false);
        // Every create gets the same application object, and QueryInterface takes the client's
        // first reference to it.
        return application_.QueryInterface(iid, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            // A lock counts like a reference, so a client can keep the server up while it holds no
            // object, and the last unlock can end it.
            g_server->Hold();
        } else {
            g_server->Drop();
        }
        return S_OK;
    }

  private:
    ApplicationObject& application_;
};

// Registry -----------------------------------------------------------------------------------

// The merged class view: Wine reads ProgIDs and classes only there, not from the per-user
// Software\Classes that Windows also merges in.
const HKEY kClassesRoot = HKEY_CLASSES_ROOT;

// The class in the braced text form the registry uses. That takes 38 characters and an ending
// zero, so 64 are enough. For version 24 the second group reads 0018, which is 24 in hexadecimal.
std::wstring ClsidText(std::string_view prog_id) {
    wchar_t text[64];
    ::StringFromGUID2(StandInClsid(prog_id), text, 64);
    return text;
}

// Creates the key if it is not there and sets its default value, which is the unnamed one.
bool SetValue(const std::wstring& key, const std::wstring& value) {
    HKEY handle = nullptr;
    if (::RegCreateKeyExW(kClassesRoot, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle,
                          nullptr) != ERROR_SUCCESS) {
        return false;
    }
    // The size is in bytes and includes the ending zero: a class text of 38 characters is (38 + 1)
    // * 2 = 78 bytes.
    const LONG status =
        ::RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(handle);
    return status == ERROR_SUCCESS;
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

int Register(const Options& options) {
    wchar_t exe[MAX_PATH];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // The command COM runs for a create. COM adds -Embedding to its end, which main skips. Program
    // and log path are quoted because they may contain spaces.
    std::wstring command = Quoted(exe) + L" serve --prog-id " + WideFromUtf8(options.prog_id) +
                           L" --log " + Quoted(options.log);
    if (options.fail_kind) {
        // Always writes a number, even 0, which main reads back as "every call", the same as no
        // number at all.
        command += L" --fail " + WideFromUtf8(CallName(*options.fail_kind)) + L":" +
                   std::to_wstring(options.fail_nth) + L" --fail-text " +
                   Quoted(WideFromUtf8(options.fail_text));
    }
    const std::wstring clsid = ClsidText(options.prog_id);
    const std::wstring prog_id = WideFromUtf8(options.prog_id);
    // A ProgID leads to its class and the class to the command, so a create needs all of these
    // keys. Writing stops at the first failure, and what was written before it stays until
    // unregister.
    const bool ok = SetValue(prog_id, L"Morvex stand-in CAD application") &&
                    SetValue(prog_id + L"\\CLSID", clsid) &&
                    SetValue(std::wstring(L"CLSID\\") + clsid, L"Morvex stand-in CAD") &&
                    SetValue(std::wstring(L"CLSID\\") + clsid + L"\\LocalServer32", command) &&
                    SetValue(std::wstring(L"CLSID\\") + clsid + L"\\ProgID", prog_id);
    if (!ok) {
        std::fprintf(stderr, "morvex-standin-cad: cannot write the registry\n");
        return 1;
    }
    return 0;
}

int Unregister() {
    std::vector<std::string> prog_ids{kBaseProgId};
    for (int version = 16; version <= 40; ++version) {
        prog_ids.push_back(std::string(kBaseProgId) + "." + std::to_string(version));
    }
    for (const auto& prog_id : prog_ids) {
        ::RegDeleteTreeW(kClassesRoot, WideFromUtf8(prog_id).c_str());
        ::RegDeleteTreeW(kClassesRoot, (L"CLSID\\" + ClsidText(prog_id)).c_str());
    }
    // The results of the deletions are ignored, since most of these keys normally do not exist.
    // Running it with nothing registered is no error.
    return 0;
}

// Serving ------------------------------------------------------------------------------------

// An instance that no test ends still goes away on its own; one that COM started for a client
// that then gave up goes away once no create has come for a minute.
constexpr ULONGLONG kLifetimeLimit = 10 * 60 * 1000;
// Applies only to an instance without a quit event, which is one that COM started.
constexpr ULONGLONG kUnclaimedLimit = 60 * 1000;

// Pumps messages (incoming calls arrive as messages in a single-threaded apartment) until
// WM_QUIT, the event `quit` (when given) or one of the limits above.
void Serve(HANDLE quit) {
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        // The limits are looked at each time round the loop, and the wait below lasts at most 1000
        // ms, so they are noticed within about a second even when no message comes.
        const ULONGLONG waited = ::GetTickCount64() - start;
        if (waited >= kLifetimeLimit) return;
        if (quit == nullptr && !g_server->Created() && waited >= kUnclaimedLimit) return;
        // Without an event there is nothing to wait for but messages, and the handle array is not
        // read.
        const DWORD count = quit != nullptr ? 1 : 0;
        const DWORD woken = ::MsgWaitForMultipleObjects(count, &quit, FALSE, 1000, QS_ALLINPUT);
        // With one handle WAIT_OBJECT_0 means the event and WAIT_OBJECT_0 + 1 means messages. With
        // none, WAIT_OBJECT_0 itself means messages, so without the test for null the first
        // incoming call would end the server.
        if (quit != nullptr && woken == WAIT_OBJECT_0) return;
        MSG message;
        // Takes every waiting message before going back to the wait, which wakes only for new
        // input: a message left over here could lie until the next one or the timeout.
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            // Comes from Server::Drop when the last outside reference has gone.
            if (message.message == WM_QUIT) return;
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
}

int Run(const Options& options) {
    // Taken before anything else and given up last, so that a test waiting for it never finds it
    // free while objects are still served. On the early returns the process ends while owning it,
    // and Windows then lets the waiter through.
    HANDLE alive = ::CreateMutexW(nullptr, TRUE, kAliveMutex);
    Server server(options);
    g_server = &server;
    if (!server.LogOpen()) {
        std::fprintf(stderr, "morvex-standin-cad: cannot open the log\n");
        return 1;
    }
    // In a single-threaded apartment COM delivers calls as window messages to this thread. That is
    // why Serve has to pump and why the counts can be plain integers.
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    int status = 0;
    {
        // The inner block destroys the application before CoUninitialize, while g_server is still
        // set.
        ApplicationObject application;
        if (options.mode == "run") {
            // Made before the ready event is signalled, so a test that has seen the instance ready
            // can count on the quit event being there. It is a manual-reset event and stays set
            // once it is set.
            HANDLE quit = ::CreateEventW(nullptr, TRUE, FALSE, kQuitEvent);
            DWORD cookie = 0;
            // A strong registration makes the running-object table hold a reference, so the
            // application stays registered while no client is attached.
            if (FAILED(::RegisterActiveObject(&application, StandInClsid(options.prog_id),
                                              ACTIVEOBJECT_STRONG, &cookie))) {
                std::fprintf(stderr, "morvex-standin-cad: cannot enter the running-object table\n");
                status = 1;
            } else {
                // Signalled only after the registration has worked, so an attach that waits for it
                // finds the application.
                HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, kReadyEvent);
                ::SetEvent(ready);
                Serve(quit);
                ::RevokeActiveObject(cookie, nullptr);
                ::CloseHandle(ready);
            }
            ::CloseHandle(quit);
        } else {
            // Declared outside the registration, so that it is still there when the class object
            // is revoked.
            Factory factory(application);
            DWORD cookie = 0;
            // One process answers any number of creates, all with the same application object.
            if (FAILED(::CoRegisterClassObject(StandInClsid(options.prog_id), &factory,
                                               CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie))) {
                status = 1;
            } else {
                Serve(nullptr);
                ::CoRevokeClassObject(cookie);
            }
        }
        ::CoDisconnectObject(&application, 0);
    }
    ::CoUninitialize();
    // Cleared only now because shutting COM down may still release objects, and Release uses
    // g_server.
    g_server = nullptr;
    // The log file itself is closed a little later, when `server` goes, but each line was flushed
    // as it was written, so a test that gets the mutex can read all of it.
    if (alive != nullptr) ::ReleaseMutex(alive);
    return status;
}

// Tries every kind from 0 up to kAnyCall, which ends the list and is itself not accepted. This
// relies on the kinds having consecutive values. An unknown name gives nullopt, which main turns
// into the usage message.
std::optional<CallKind> KindNamed(std::string_view name) {
    for (int k = 0; k < static_cast<int>(CallKind::kAnyCall); ++k) {
        const auto kind = static_cast<CallKind>(k);
        if (CallName(kind) == name) return kind;
    }
    return std::nullopt;
}

}  // namespace

int main() {
    int argc = 0;
    // Parses the wide command line, so that paths with characters outside the system code page
    // arrive intact.
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    Options options;
    bool ok = argc >= 2;
    if (ok) options.mode = Utf8FromWide(argv[1]);
    for (int i = 2; ok && i < argc; ++i) {
        const std::wstring arg = argv[i];
        // An option that stands last without its value matches none of the branches that need one,
        // falls through to the end and is refused.
        const bool has_value = i + 1 < argc;
        if (arg == L"--prog-id" && has_value) {
            options.prog_id = Utf8FromWide(argv[++i]);
        } else if (arg == L"--log" && has_value) {
            options.log = argv[++i];
        } else if (arg == L"--fail-text" && has_value) {
            options.fail_text = Utf8FromWide(argv[++i]);
        } else if (arg == L"--fail" && has_value) {
            const std::string spec = Utf8FromWide(argv[++i]);
            // "AddText:3" is cut at position 7 into the kind AddText and the number 3. Without a
            // colon the whole text is the kind and fail_nth stays 0.
            const size_t colon = spec.find(':');
            options.fail_kind = KindNamed(spec.substr(0, colon));
            if (colon != std::string::npos) options.fail_nth = std::stoll(spec.substr(colon + 1));
            ok = options.fail_kind.has_value();
        } else if (_wcsicmp(arg.c_str(), L"-Embedding") != 0 &&
                   _wcsicmp(arg.c_str(), L"/Embedding") != 0) {
            // Stops the loop at the first argument that is not understood. The switch COM adds is
            // let through with either a dash or a slash.
            ok = false;
        }
    }
    ::LocalFree(argv);
    // Comes before the check below because it needs neither a ProgID nor a log.
    if (ok && options.mode == "unregister") return Unregister();
    const bool needs_server =
        options.mode == "register" || options.mode == "run" || options.mode == "serve";
    if (!ok || !needs_server || options.prog_id.empty() || options.log.empty()) {
        std::fprintf(stderr,
                     "usage: morvex-standin-cad register|run|serve --prog-id ID --log FILE "
                     "[--fail CALL[:N]] [--fail-text TEXT] | unregister\n");
        // 2 marks a wrong command line, 1 a failure while registering or serving.
        return 2;
    }
    if (options.mode == "register") return Register(options);
    return Run(options);
}
