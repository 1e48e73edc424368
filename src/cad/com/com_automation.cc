/*
 * Drives a real CAD application through late-bound COM: member names are turned into DISPIDs at
 * run time and called through IDispatch::Invoke. Attach or Create yields the application, which
 * leads to the document, then to its layers and model space, then to the entities, each wrapped
 * around one Dispatch. Arguments travel as self-clearing Variants, and failed calls surface as
 * Error with a readable reason. Layer and entity wrappers are reused, so a later call can rebind a
 * reference returned earlier. The wrappers hold the apartment jointly, and all of them belong on
 * the thread that created the system.
 */
#include "cad/com/com_automation.h"

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "cad/automation_client.h"
#include "cad/com/com_text.h"
#include "util/error.h"
#include "util/win32_error.h"

namespace morvex::cad::com {
namespace {

// The system's text for a failed HRESULT ("Invalid class string").
std::string Reason(HRESULT result) { return Win32ErrorText(static_cast<unsigned long>(result)); }

}  // namespace

// COM on the creating thread, single-threaded apartment. Every wrapper of a COM object keeps
// the apartment alive, so that no interface is released after CoUninitialize, whatever order
// the process drops its objects in.
class Apartment {
  public:
    Apartment() {
        // A repeated initialisation in the same mode returns S_FALSE, which is success and still
        // needs its own CoUninitialize. If the thread already runs multithreaded the call fails;
        // the throw leaves the object unconstructed, so no unmatched CoUninitialize follows.
        const HRESULT result = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (FAILED(result)) {
            throw Error("cannot start COM for the CAD application on this thread: " +
                        Reason(result));
        }
    }
    // Has to run on the thread that initialised COM, so the last wrapper must be dropped there.
    ~Apartment() { ::CoUninitialize(); }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
};

namespace {

// A VARIANT that clears itself.
class Variant {
  public:
    Variant() { ::VariantInit(&value_); }
    ~Variant() { ::VariantClear(&value_); }
    // The bits are copied and the source is reset to VT_EMPTY, so the BSTR, array or interface
    // inside is freed once, by the new owner.
    Variant(Variant&& other) noexcept : value_(other.value_) { ::VariantInit(&other.value_); }
    Variant& operator=(Variant&&) = delete;
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;

    static Variant Bool(bool on) {
        Variant v;
        v.value_.vt = VT_BOOL;
        // VARIANT_TRUE is -1, all bits set, not C++'s 1.
        v.value_.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
        return v;
    }
    static Variant Int16(int16_t number) {
        Variant v;
        v.value_.vt = VT_I2;
        v.value_.iVal = number;
        return v;
    }
    static Variant Double(double number) {
        Variant v;
        v.value_.vt = VT_R8;
        v.value_.dblVal = number;
        return v;
    }
    static Variant String(std::string_view text) {
        const std::wstring wide = WideFromUtf8(text);
        Variant v;
        // The length is passed, so an empty text still gives a real BSTR of length 0, and a null
        // pointer can only mean lack of memory.
        v.value_.bstrVal = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        if (v.value_.bstrVal == nullptr) throw Error("out of memory for a text to the CAD");
        // The type is set only after the allocation succeeded; until then the variant is VT_EMPTY
        // and the throw above has nothing to clear.
        v.value_.vt = VT_BSTR;
        return v;
    }
    // A one-dimensional SAFEARRAY of doubles with lower bound 0.
    static Variant Doubles(std::span<const double> numbers) {
        if (numbers.size() > std::numeric_limits<ULONG>::max()) {
            throw Error("a list of " + std::to_string(numbers.size()) +
                        " numbers is too long for the CAD application");
        }
        SAFEARRAY* array = ::SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(numbers.size()));
        if (array == nullptr) throw Error("out of memory for a list of numbers to the CAD");
        Variant v;
        v.value_.vt = VT_ARRAY | VT_R8;
        v.value_.parray = array;  // owned by the variant from here on
        // An empty span may have a null data pointer, which memcpy must not be given; the array
        // then stays at 0 elements.
        if (!numbers.empty()) {
            void* data = nullptr;
            const HRESULT result = ::SafeArrayAccessData(array, &data);
            // The variant already owns the array, so this throw frees it.
            if (FAILED(result)) throw Error("cannot fill a SAFEARRAY: " + Reason(result));
            std::memcpy(data, numbers.data(), numbers.size_bytes());
            ::SafeArrayUnaccessData(array);
        }
        return v;
    }
    static Variant Point(const Point3& point) { return Doubles(point); }

    VARIANT* get() { return &value_; }
    const VARIANT& value() const { return value_; }

  private:
    VARIANT value_;
};

// One reference to an IDispatch, with the DISPIDs it gave so far: a name is looked up once per
// object, as its DISPIDs stay the same while the object lives.
class Dispatch {
  public:
    Dispatch() = default;
    // Takes over one reference of `object`.
    Dispatch(IDispatch* object, std::shared_ptr<Apartment> apartment)
        : object_(object), apartment_(std::move(apartment)) {}
    ~Dispatch() { Release(); }
    Dispatch(Dispatch&& other) noexcept { *this = std::move(other); }
    Dispatch& operator=(Dispatch&& other) noexcept {
        if (this == &other) return *this;
        // Both sides hold a reference of their own, so dropping the other's leaves this one's
        // count right. Without this branch each fetch of model space would start with an empty
        // name list and look its names up again.
        if (other.object_ == object_ && object_ != nullptr) {
            // The same object again (model space fetched anew): keep the names looked up.
            other.Release();
            return *this;
        }
        // The old object goes while apartment_ still holds its apartment; overwriting apartment_
        // first could end COM before the release.
        Release();
        object_ = std::exchange(other.object_, nullptr);
        apartment_ = std::move(other.apartment_);
        ids_ = std::move(other.ids_);
        return *this;
    }
    Dispatch(const Dispatch&) = delete;
    Dispatch& operator=(const Dispatch&) = delete;

    // Reads property `name`, which holds an object.
    Dispatch GetObject(const char* name) {
        DISPPARAMS params{};
        return ObjectOf(name, Invoke(name, DISPATCH_PROPERTYGET, params));
    }

    // Sets property `name`.
    void Put(const char* name, Variant value) {
        // IDispatch requires the new value of a property put to be named DISPID_PROPERTYPUT.
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{};
        params.rgvarg = value.get();
        params.cArgs = 1;
        params.rgdispidNamedArgs = &named;
        params.cNamedArgs = 1;
        Invoke(name, DISPATCH_PROPERTYPUT, params);
    }

    // Calls method `name` with `args` in their written order.
    Variant Call(const char* name, std::vector<Variant> args = {}) {
        // Invoke takes the arguments last to first.
        std::vector<VARIANT> reversed;
        reversed.reserve(args.size());
        // AddText(text, insertion, height) is thus passed as height, insertion, text.
        for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(it->value());
        DISPPARAMS params{};
        params.rgvarg = reversed.empty() ? nullptr : reversed.data();
        params.cArgs = static_cast<UINT>(reversed.size());
        // `reversed` holds shallow copies; `args` still owns and clears them.
        return Invoke(name, DISPATCH_METHOD, params);
    }

    // Calls method `name`, which returns an object.
    Dispatch CallObject(const char* name, std::vector<Variant> args) {
        return ObjectOf(name, Call(name, std::move(args)));
    }

  private:
    void Release() {
        if (object_ != nullptr) object_->Release();
        object_ = nullptr;
        ids_.clear();
    }

    // The flags only choose the wording: a put reads "could not set Layer", anything else "failed
    // AddText".
    [[noreturn]] static void Fail(const char* name, WORD flags, const std::string& reason) {
        const std::string member(name);
        if (flags == DISPATCH_PROPERTYPUT) {
            throw Error("the CAD application could not set " + member + ": " + reason);
        }
        throw Error("the CAD application failed " + member + ": " + reason);
    }

    DISPID Id(const char* name, WORD flags) {
        for (const auto& [known, id] : ids_) {
            // The list keeps the pointer it was given, not a copy, so names must outlive the
            // Dispatch; the callers pass string literals. Comparing text rather than pointers
            // finds a name whichever literal it came from.
            if (std::strcmp(known, name) == 0) return id;
        }
        std::wstring wide = WideFromUtf8(name);
        LPOLESTR names[] = {wide.data()};
        DISPID id = DISPID_UNKNOWN;
        const HRESULT result = object_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(result)) Fail(name, flags, Reason(result));
        ids_.emplace_back(name, id);
        return id;
    }

    // Every property access and method call ends here. Success returns the result, VT_EMPTY for a
    // put; a failure leaves through Fail, which does not return.
    Variant Invoke(const char* name, WORD flags, DISPPARAMS& params) {
        if (object_ == nullptr) Fail(name, flags, "no object to call");
        const DISPID id = Id(name, flags);
        Variant result;
        EXCEPINFO info{};
        UINT argument_error = 0;
        const HRESULT status = object_->Invoke(
            id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
            flags == DISPATCH_PROPERTYPUT ? nullptr : result.get(), &info, &argument_error);
        if (SUCCEEDED(status)) return result;
        std::string reason;
        if (status == DISP_E_EXCEPTION) {
            // A server may put off filling in the texts until asked; this must come before they
            // are read.
            if (info.pfnDeferredFillIn != nullptr) info.pfnDeferredFillIn(&info);
            if (info.bstrDescription != nullptr) {
                reason = Utf8FromWide({info.bstrDescription, ::SysStringLen(info.bstrDescription)});
            }
            // Without a description the system's text for scode is used, or for DISP_E_EXCEPTION
            // itself when scode holds no failure, as when the server filled in wCode instead.
            if (reason.empty()) reason = Reason(FAILED(info.scode) ? info.scode : status);
            ::SysFreeString(info.bstrSource);
            ::SysFreeString(info.bstrDescription);
            ::SysFreeString(info.bstrHelpFile);
        } else {
            reason = Reason(status);
        }
        Fail(name, flags, reason);
    }

    Dispatch ObjectOf(const char* name, Variant value) {
        VARIANT& v = *value.get();
        if (v.vt == VT_DISPATCH && v.pdispVal != nullptr) {
            // The reference moves from the variant to the Dispatch without AddRef; emptying the
            // variant keeps its VariantClear from releasing it a second time.
            IDispatch* object = std::exchange(v.pdispVal, nullptr);
            v.vt = VT_EMPTY;
            return Dispatch(object, apartment_);
        }
        if (v.vt == VT_UNKNOWN && v.punkVal != nullptr) {
            // QueryInterface adds a reference of its own, which the Dispatch takes; the variant
            // releases the IUnknown one when value is destroyed.
            IDispatch* object = nullptr;
            const HRESULT result =
                v.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&object));
            if (FAILED(result)) Fail(name, DISPATCH_METHOD, Reason(result));
            return Dispatch(object, apartment_);
        }
        Fail(name, DISPATCH_METHOD, "it returned no object");
    }

    IDispatch* object_ = nullptr;
    // Let go only after ~Dispatch has released the object, as members are destroyed after the
    // destructor's body.
    std::shared_ptr<Apartment> apartment_;
    std::vector<std::pair<const char*, DISPID>> ids_;
};

template <class Base>
class ComEntity : public Base {
  public:
    // Moves the wrapper to another object and gives up the reference to the former one, so later
    // settings go to the new entity. Before the first Bind the setters throw "no object to call".
    void Bind(Dispatch entity) { entity_ = std::move(entity); }
    void SetLayer(const std::string& name) override { entity_.Put("Layer", Variant::String(name)); }

  protected:
    Dispatch entity_;
};

class ComPoint : public ComEntity<PointEntity> {};
class ComLine : public ComEntity<LineEntity> {};

class ComPolyline : public ComEntity<PolylineEntity> {
  public:
    void SetElevation(double elevation) override {
        entity_.Put("Elevation", Variant::Double(elevation));
    }
};

class ComPolyline3D : public ComEntity<Polyline3DEntity> {
  public:
    void SetClosed(bool closed) override { entity_.Put("Closed", Variant::Bool(closed)); }
};

class ComText : public ComEntity<TextEntity> {
  public:
    void SetAlignment(int16_t alignment) override {
        entity_.Put("Alignment", Variant::Int16(alignment));
    }
    void SetTextAlignmentPoint(const Point3& point) override {
        entity_.Put("TextAlignmentPoint", Variant::Point(point));
    }
    void SetRotation(double radians) override { entity_.Put("Rotation", Variant::Double(radians)); }
    void Update() override { entity_.Call("Update"); }
};

// There is one wrapper per kind of entity: a second AddPoint returns the same reference, now bound
// to the second point. CallObject runs before Bind, so a failed Add throws with the former binding
// intact.
class ComModelSpace : public ModelSpace {
  public:
    void Bind(Dispatch space) { space_ = std::move(space); }

    PointEntity& AddPoint(const Point3& point) override {
        // Filled by push_back, since Variant cannot be copied and a braced list would copy its
        // elements.
        std::vector<Variant> args;
        args.push_back(Variant::Point(point));
        point_.Bind(space_.CallObject("AddPoint", std::move(args)));
        return point_;
    }
    TextEntity& AddText(const std::string& text, const Point3& insertion, double height) override {
        std::vector<Variant> args;
        args.push_back(Variant::String(text));
        args.push_back(Variant::Point(insertion));
        args.push_back(Variant::Double(height));
        text_.Bind(space_.CallObject("AddText", std::move(args)));
        return text_;
    }
    LineEntity& AddLine(const Point3& start, const Point3& end) override {
        std::vector<Variant> args;
        args.push_back(Variant::Point(start));
        args.push_back(Variant::Point(end));
        line_.Bind(space_.CallObject("AddLine", std::move(args)));
        return line_;
    }
    PolylineEntity& AddLightWeightPolyline(std::span<const double> xy) override {
        std::vector<Variant> args;
        // A flat array of pairs: three vertices go as six doubles.
        args.push_back(Variant::Doubles(xy));
        polyline_.Bind(space_.CallObject("AddLightWeightPolyline", std::move(args)));
        return polyline_;
    }
    Polyline3DEntity& Add3DPoly(std::span<const double> xyz) override {
        std::vector<Variant> args;
        args.push_back(Variant::Doubles(xyz));
        polyline3d_.Bind(space_.CallObject("Add3DPoly", std::move(args)));
        return polyline3d_;
    }

  private:
    Dispatch space_;
    ComPoint point_;
    ComText text_;
    ComLine line_;
    ComPolyline polyline_;
    ComPolyline3D polyline3d_;
};

class ComLayer : public Layer {
  public:
    void Bind(Dispatch layer) { layer_ = std::move(layer); }
    void SetColor(int16_t color_index) override {
        layer_.Put("Color", Variant::Int16(color_index));
    }

  private:
    Dispatch layer_;
};

class ComLayerTable : public LayerTable {
  public:
    void Bind(Dispatch table) { table_ = std::move(table); }
    Layer& Item(const std::string& name) override { return Take("Item", name); }
    Layer& Add(const std::string& name) override { return Take("Add", name); }

  private:
    // Item and Add share layer_, so the result of either is rebound by the next call of either; a
    // layer's colour has to be set before another layer is asked for.
    Layer& Take(const char* member, const std::string& name) {
        std::vector<Variant> args;
        args.push_back(Variant::String(name));
        layer_.Bind(table_.CallObject(member, std::move(args)));
        return layer_;
    }

    Dispatch table_;
    ComLayer layer_;
};

class ComDocument : public Document {
  public:
    explicit ComDocument(Dispatch document) : document_(std::move(document)) {}
    LayerTable& Layers() override {
        // A reference returned earlier sees the newly fetched table too, as layers_ is the same
        // object.
        layers_.Bind(document_.GetObject("Layers"));
        return layers_;
    }
    ModelSpace& GetModelSpace() override {
        space_.Bind(document_.GetObject("ModelSpace"));
        return space_;
    }

  private:
    Dispatch document_;
    ComLayerTable layers_;
    ComModelSpace space_;
};

class ComApplication : public Application {
  public:
    explicit ComApplication(Dispatch application) : application_(std::move(application)) {}
    void SetVisible(bool visible) override { application_.Put("Visible", Variant::Bool(visible)); }
    std::shared_ptr<Document> ActiveDocument() override {
        // A new wrapper each time, so a caller holding an earlier document keeps it even after the
        // user switches drawings.
        return std::make_shared<ComDocument>(application_.GetObject("ActiveDocument"));
    }
    void ZoomExtents() override { application_.Call("ZoomExtents"); }
    // The drawing stays in the CAD application, unsaved, for the user to keep or not.
    void RunEnded(const RunEnd&) override {}

  private:
    Dispatch application_;
};

CLSID ClassOf(const std::string& prog_id) {
    const std::wstring wide = WideFromUtf8(prog_id);
    CLSID clsid{};
    const HRESULT result = ::CLSIDFromProgID(wide.c_str(), &clsid);
    if (FAILED(result)) {
        throw Error("no CAD application is registered as \"" + prog_id + "\": " + Reason(result));
    }
    return clsid;
}

}  // namespace

ComAutomationSystem::ComAutomationSystem() : apartment_(std::make_shared<Apartment>()) {}

// Gives up one share of the apartment; applications, documents and entities still held keep COM
// running.
ComAutomationSystem::~ComAutomationSystem() = default;

std::shared_ptr<Application> ComAutomationSystem::Attach(const std::string& prog_id) {
    const CLSID clsid = ClassOf(prog_id);
    IUnknown* running = nullptr;
    // Looks in the running object table and starts nothing; an application that has not registered
    // there counts as not running.
    HRESULT result = ::GetActiveObject(clsid, nullptr, &running);
    if (FAILED(result)) {
        throw Error("no CAD application is running as \"" + prog_id + "\": " + Reason(result));
    }
    IDispatch* application = nullptr;
    result = running->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&application));
    // Released before the check, so that neither outcome leaks it; a successful QueryInterface has
    // its own reference.
    running->Release();
    if (FAILED(result)) {
        throw Error("the CAD application running as \"" + prog_id +
                    "\" offers no automation: " + Reason(result));
    }
    return std::make_shared<ComApplication>(Dispatch(application, apartment_));
}

std::shared_ptr<Application> ComAutomationSystem::Create(const std::string& prog_id) {
    const CLSID clsid = ClassOf(prog_id);
    IDispatch* application = nullptr;
    const HRESULT result =
        ::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER,
                           IID_IDispatch, reinterpret_cast<void**>(&application));
    if (FAILED(result)) {
        throw Error("cannot start the CAD application \"" + prog_id + "\": " + Reason(result));
    }
    return std::make_shared<ComApplication>(Dispatch(application, apartment_));
}

}  // namespace morvex::cad::com

namespace morvex::cad {

// The result is never null here; a failure to start COM throws from the system's constructor.
std::unique_ptr<AutomationSystem> MakeAutomationClient() {
    return std::make_unique<com::ComAutomationSystem>();
}

}  // namespace morvex::cad
