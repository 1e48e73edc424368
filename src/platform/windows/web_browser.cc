/*
 * Hosts the browser control in a parent window and turns failed OLE calls into exceptions.
 * WebBrowser owns the control and a Site, which the control calls back for its window, its
 * rectangle and its events. A failed navigation travels from Invoke through a posted message to
 * ParentProc and on to RunPendingFailure, so the handler runs outside the event. Start must
 * succeed before the other calls, because they use the interfaces it fetched.
 */
#include "platform/windows/web_browser.h"

#include <commctrl.h>
#include <exdisp.h>
#include <exdispid.h>
#include <mshtml.h>
#include <ole2.h>
#include <oleauto.h>

#include <string>
#include <utility>

#include "cad/com/com_text.h"
#include "util/error.h"
#include "util/win32_error.h"

// COM objects are released through their interface, never deleted through it, so the
// interfaces' destructors need not be virtual.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace morvex::win {

namespace {

using cad::com::WideFromUtf8;

// FAILED tests the sign bit, so success codes other than S_OK, such as S_FALSE, pass without an
// exception.
void Check(HRESULT result, const char* what) {
    if (FAILED(result)) {
        throw Error(std::string("the information panel's browser: ") + what + ": " +
                    Win32ErrorText(static_cast<unsigned long>(result)));
    }
}

// Owns one reference to a COM interface.
template <typename T>
class Ref {
  public:
    Ref() = default;
    ~Ref() { Reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Releases the old reference first, because the callee overwrites the pointer without looking
    // at it. The address is meant for one call that stores an already counted reference, which
    // this object then owns.
    T** Out() {
        Reset();
        return &pointer_;
    }
    // The cast hides the type from the compiler, so the interface id passed beside it must be the
    // one of T.
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }
    T* operator->() const { return pointer_; }
    T* get() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    // A second call does nothing, as the pointer is null by then; the destructor relies on this
    // after an explicit Reset.
    void Reset() {
        if (pointer_ != nullptr) pointer_->Release();
        pointer_ = nullptr;
    }

  private:
    T* pointer_ = nullptr;
};

// A BSTR freed at the end of its scope.
class Bstr {
  public:
    // The length is passed along, so text with a null character inside is copied whole. An empty
    // text still gives a non-null BSTR, so null here means that the allocation failed.
    explicit Bstr(const std::wstring& text)
        : value_(::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
        if (value_ == nullptr) throw Error("the information panel's browser: out of memory");
    }
    ~Bstr() { ::SysFreeString(value_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return value_; }

  private:
    BSTR value_;
};

class WebDocument : public HtmlDocument {
  public:
    // Takes over the caller's reference without adding one; the destructor releases it, so the
    // caller must not.
    explicit WebDocument(IHTMLDocument2* document) : document_(document) {}
    ~WebDocument() override { document_->Release(); }
    WebDocument(const WebDocument&) = delete;
    WebDocument& operator=(const WebDocument&) = delete;

    void Open() override {
        const Bstr type(L"text/html");
        VARIANT empty;
        ::VariantInit(&empty);
        // open hands back a counted window reference that is not used here; the Ref exists to
        // release it.
        Ref<IDispatch> window;
        Check(document_->open(type.get(), empty, empty, empty, window.Out()), "document open");
    }

    void Write(const std::string& html) override {
        // write takes a SAFEARRAY of VARIANTs; the array's destruction frees the BSTR.
        SAFEARRAY* texts = ::SafeArrayCreateVector(VT_VARIANT, 0, 1);
        if (texts == nullptr) throw Error("the information panel's browser: out of memory");
        VARIANT* items = nullptr;
        HRESULT result = ::SafeArrayAccessData(texts, reinterpret_cast<void**>(&items));
        if (SUCCEEDED(result)) {
            const std::wstring wide = WideFromUtf8(html);
            items[0].vt = VT_BSTR;
            items[0].bstrVal = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
            ::SafeArrayUnaccessData(texts);
            // A null BSTR counts as an empty string in COM, so a failed allocation would pass for
            // an empty page unless it became an error here. The array is unlocked by now, as its
            // destruction requires.
            result = items[0].bstrVal == nullptr ? E_OUTOFMEMORY : document_->write(texts);
        }
        ::SafeArrayDestroy(texts);
        // Checked after the array is destroyed, because Check may throw and would skip the
        // destruction.
        Check(result, "document write");
    }

    void Close() override { Check(document_->close(), "document close"); }

  private:
    IHTMLDocument2* document_;
};

// The control's host window, its OLE client site and in-place frame, and the sink of its
// events. It lives as long as the control and counts no references of its own: the control
// releases the site before the host goes.
class Site : public IOleClientSite,
             public IOleInPlaceSite,
             public IOleInPlaceFrame,
             public IDispatch {
  public:
    explicit Site(HWND parent) : parent_(parent) {}

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        // Each base has its own pointer inside the object, so every interface needs its own cast.
        // IUnknown is answered through IOleClientSite each time, because COM compares objects by
        // that one pointer.
        if (iid == IID_IUnknown || iid == IID_IOleClientSite) {
            *object = static_cast<IOleClientSite*>(this);
        } else if (iid == IID_IOleInPlaceSite || iid == IID_IOleWindow) {
            *object = static_cast<IOleInPlaceSite*>(this);
        } else if (iid == IID_IOleInPlaceFrame || iid == IID_IOleInPlaceUIWindow) {
            *object = static_cast<IOleInPlaceFrame*>(this);
        } else if (iid == IID_IDispatch || iid == DIID_DWebBrowserEvents2) {
            *object = static_cast<IDispatch*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    // The site is a member of WebBrowser, so no Release may delete it; the constant answer keeps
    // callers from seeing a count of zero.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    // IOleClientSite
    STDMETHODIMP SaveObject() override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** moniker) override {
        *moniker = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetContainer(IOleContainer** container) override {
        *container = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }

    // IOleWindow, of both the site and the frame
    STDMETHODIMP GetWindow(HWND* window) override {
        *window = parent_;
        return S_OK;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

    // IOleInPlaceSite
    STDMETHODIMP CanInPlaceActivate() override { return S_OK; }
    STDMETHODIMP OnInPlaceActivate() override { return S_OK; }
    STDMETHODIMP OnUIActivate() override { return S_OK; }
    // The frame is this same object, and a null document window tells the control that frame and
    // document share one window. Both rectangles are the last one Place stored, or all zero while
    // Start activates the control, since Place has not run yet.
    STDMETHODIMP GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document,
                                  LPRECT position, LPRECT clip,
                                  LPOLEINPLACEFRAMEINFO info) override {
        *frame = static_cast<IOleInPlaceFrame*>(this);
        *document = nullptr;
        *position = rect_;
        *clip = rect_;
        info->fMDIApp = FALSE;
        info->hwndFrame = parent_;
        info->haccel = nullptr;
        info->cAccelEntries = 0;
        return S_OK;
    }
    STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
    STDMETHODIMP OnUIDeactivate(BOOL) override { return S_OK; }
    STDMETHODIMP OnInPlaceDeactivate() override { return S_OK; }
    STDMETHODIMP DiscardUndoState() override { return E_NOTIMPL; }
    STDMETHODIMP DeactivateAndUndo() override { return E_NOTIMPL; }
    // A rectangle the control asks for is acknowledged but not applied; the size comes from Place.
    STDMETHODIMP OnPosRectChange(LPCRECT) override { return S_OK; }

    // IOleInPlaceUIWindow and IOleInPlaceFrame: no menus, toolbars or borders.
    STDMETHODIMP GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
    STDMETHODIMP RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
    STDMETHODIMP SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
    STDMETHODIMP SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }
    STDMETHODIMP InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return S_OK; }
    STDMETHODIMP SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
    STDMETHODIMP RemoveMenus(HMENU) override { return S_OK; }
    STDMETHODIMP SetStatusText(LPCOLESTR) override { return S_OK; }
    STDMETHODIMP EnableModeless(BOOL) override { return S_OK; }
    // S_FALSE says the key was not used as a frame accelerator, so the control goes on handling
    // it.
    STDMETHODIMP TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

    // IDispatch, for DWebBrowserEvents2: only NavigateError is heard.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* parameters, VARIANT*,
                        EXCEPINFO*, UINT*) override {
        // NavigateError(pDisp, URL, Frame, StatusCode, Cancel): the arguments come last first.
        if (member != DISPID_NAVIGATEERROR || parameters == nullptr || parameters->cArgs < 5 ||
            !on_failure_) {
            return S_OK;
        }
        // A frame inside the page that fails is the page's business.
        const VARIANT& source = parameters->rgvarg[4];
        if (source.vt != VT_DISPATCH || !IsTopLevel(source.pdispVal)) return S_OK;
        VARIANT& cancel = parameters->rgvarg[0];
        // Cancel is an output passed by reference, so its type and pointer are tested before the
        // write. Setting it keeps the control's error page from replacing what the handler writes.
        if (cancel.vt == (VT_BYREF | VT_BOOL) && cancel.pboolVal != nullptr) {
            *cancel.pboolVal = VARIANT_TRUE;
        }
        // The handler writes into the control, which must not happen inside its own event.
        pending_failure_ = std::move(on_failure_);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly. The
        // test at the top then ignores a second error of the same navigation.
        on_failure_ = nullptr;
        ::PostMessageW(parent_, kFailureMessage, 0, reinterpret_cast<LPARAM>(this));
        return S_OK;
    }

    // A message the site posts to its parent when a failure handler is due; the parent's
    // window procedure passes it to RunPendingFailure.
    static constexpr UINT kFailureMessage = WM_APP + 0x219;

    // The handler moves to a local and the member is emptied before the call, so a handler that
    // leads to a new pending failure does not overwrite the function being run. With nothing
    // pending it does nothing.
    void RunPendingFailure() {
        std::function<void()> handler = std::move(pending_failure_);
        pending_failure_ = nullptr;
        if (handler) handler();
    }

    // Written by Place; read by Start's activation and by GetWindowContext.
    RECT rect_{};
    std::function<void()> on_failure_;
    // The control itself, as the events name it; not a counted reference.
    IUnknown* top_level_ = nullptr;

  private:
    // COM promises equal pointers for one object only for IUnknown, so the source is asked for
    // that instead of being compared directly. While top_level_ is null, no event counts as
    // top-level and no handler runs.
    bool IsTopLevel(IDispatch* source) const {
        if (source == nullptr || top_level_ == nullptr) return false;
        IUnknown* identity = nullptr;
        if (FAILED(source->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)))) {
            return false;
        }
        // Only the address is compared below, so the reference can go at once.
        identity->Release();
        return identity == top_level_;
    }

    HWND parent_;
    std::function<void()> pending_failure_;
};

class WebBrowser : public Browser {
  public:
    // Makes no COM call, so the object is complete before Start can throw, and its destructor is
    // then sure to run.
    explicit WebBrowser(HWND parent) : parent_(parent), site_(parent) {}

    // Starts the control; on failure the destructor undoes what was done.
    void Start() {
        CLSID clsid;
        Check(::CLSIDFromProgID(L"Shell.Explorer.2", &clsid), "Shell.Explorer.2");
        Check(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                 object_.OutVoid()),
              "starting the browser control");
        // The site comes before the activation, because DoVerb makes the control ask it for the
        // window and the rectangles.
        Check(object_->SetClientSite(static_cast<IOleClientSite*>(&site_)), "client site");
        Check(object_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr,
                              static_cast<IOleClientSite*>(&site_), 0, parent_, &site_.rect_),
              "activating the browser control");
        Check(object_->QueryInterface(IID_IWebBrowser2, browser_.OutVoid()), "IWebBrowser2");
        // This is the same IUnknown that IsTopLevel later asks an event's source for. The Ref
        // drops its count when Start ends; object_ keeps the control alive, so the plain pointer
        // stays valid.
        Ref<IUnknown> identity;
        if (SUCCEEDED(object_->QueryInterface(IID_IUnknown, identity.OutVoid()))) {
            site_.top_level_ = identity.get();
        }
        Ref<IConnectionPointContainer> points;
        if (SUCCEEDED(object_->QueryInterface(IID_IConnectionPointContainer, points.OutVoid())) &&
            SUCCEEDED(points->FindConnectionPoint(DIID_DWebBrowserEvents2, events_.Out()))) {
            // Start goes on without events, though no failure handler can then run. Clearing
            // events_ keeps the destructor from calling Unadvise with a cookie that was never
            // given.
            if (FAILED(events_->Advise(static_cast<IDispatch*>(&site_), &cookie_))) {
                events_.Reset();
            }
        }
        // The parent's own window procedure knows nothing of the failure message, so ParentProc is
        // put in front of it with the site as its data. Removal must name the same procedure and
        // id.
        subclassed_ = ::SetWindowSubclass(parent_, &WebBrowser::ParentProc, kSubclassId,
                                          reinterpret_cast<DWORD_PTR>(&site_)) != FALSE;
        NavigateTo("about:blank");
    }

    // Undoes Start, and each test allows for a Start that stopped early. The subclass goes first,
    // so a failure message still queued no longer reaches the site. Events end before the control
    // closes, and the null client site makes the control let go of the Site before that member is
    // destroyed.
    ~WebBrowser() override {
        if (subclassed_) ::RemoveWindowSubclass(parent_, &WebBrowser::ParentProc, kSubclassId);
        if (events_) events_->Unadvise(cookie_);
        events_.Reset();
        browser_.Reset();
        if (object_) {
            object_->Close(OLECLOSE_NOSAVE);
            object_->SetClientSite(nullptr);
        }
        object_.Reset();
    }

    // The control and the subclass hold the address of site_, so the object must stay where it was
    // made.
    WebBrowser(const WebBrowser&) = delete;
    WebBrowser& operator=(const WebBrowser&) = delete;

    void Navigate(const std::string& url, std::function<void()> on_failure) override {
        // Stored before the navigation starts, so an error raised during the call already finds
        // it. It replaces any earlier handler that has not fired.
        site_.on_failure_ = std::move(on_failure);
        NavigateTo(url);
    }

    bool Busy() override {
        VARIANT_BOOL busy = VARIANT_FALSE;
        Check(browser_->get_Busy(&busy), "busy state");
        // VARIANT_TRUE is -1, not 1, so the value is compared with VARIANT_FALSE.
        return busy != VARIANT_FALSE;
    }

    std::unique_ptr<HtmlDocument> Document() override {
        Ref<IDispatch> document;
        Check(browser_->get_Document(document.Out()), "document");
        // The call may succeed and still give a null pointer, which Check cannot notice.
        if (!document) throw Error("the information panel's browser has no document");
        // A plain pointer, because its one reference passes to WebDocument; a Ref would release it
        // a second time.
        IHTMLDocument2* html = nullptr;
        Check(document->QueryInterface(IID_IHTMLDocument2, reinterpret_cast<void**>(&html)),
              "HTML document");
        return std::make_unique<WebDocument>(html);
    }

    // The rectangle is kept even if the control offers no in-place object, so GetWindowContext can
    // still report it. Position and clip are the same, so nothing inside the rectangle is cut off.
    void Place(const RECT& rect) override {
        site_.rect_ = rect;
        Ref<IOleInPlaceObject> in_place;
        if (SUCCEEDED(object_->QueryInterface(IID_IOleInPlaceObject, in_place.OutVoid()))) {
            in_place->SetObjectRects(&rect, &rect);
        }
    }

  private:
    static constexpr UINT_PTR kSubclassId = 0x6d76;

    static LRESULT CALLBACK ParentProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                       UINT_PTR, DWORD_PTR data) {
        if (message == Site::kFailureMessage) {
            auto* site = reinterpret_cast<Site*>(data);
            // lparam is compared and not followed, since the site that posted the message may be
            // gone. A message from another site is dropped.
            if (reinterpret_cast<Site*>(lparam) == site) site->RunPendingFailure();
            return 0;
        }
        return ::DefSubclassProc(window, message, wparam, lparam);
    }

    // The variants stay VT_EMPTY, which the control takes as arguments left out. The call only
    // starts the load, and Busy tells when it has ended.
    void NavigateTo(const std::string& url) {
        const Bstr address(WideFromUtf8(url));
        VARIANT empty;
        ::VariantInit(&empty);
        Check(browser_->Navigate(address.get(), &empty, &empty, &empty, &empty), "navigate");
    }

    HWND parent_;
    // Declared before the interface references, so it is destroyed after them and is still there
    // while they are released.
    Site site_;
    Ref<IOleObject> object_;
    Ref<IWebBrowser2> browser_;
    Ref<IConnectionPoint> events_;
    DWORD cookie_ = 0;
    bool subclassed_ = false;
};

}  // namespace

std::unique_ptr<Browser> MakeWebBrowser(HWND parent) {
    auto browser = std::make_unique<WebBrowser>(parent);
    // If this throws, the unique_ptr destroys the half-started browser, so the caller gets either
    // a working one or the exception.
    browser->Start();
    return browser;
}

}  // namespace morvex::win
