#pragma once
// The message record of the mail layer and the MIME parts it is made of.
#include <map>
#include <string>
#include <vector>

namespace SMailer {

inline const std::string HighPriority = "1";
inline const std::string NormalPriority = "3";
inline const std::string LowPriority = "5";
inline const std::string MailerName = "SMailer";
inline const std::string Boundary = "#BOUNDARY#";

// One body part. Parts are owned by whoever created them, never deleted
// through this base, hence the protected non-virtual destructor.
class MimeContent {
public:
    explicit MimeContent(std::string content) : content_(std::move(content)) {}
    MimeContent(const MimeContent&) = delete;
    MimeContent& operator=(const MimeContent&) = delete;

    virtual std::string Type() const = 0;
    // Empty: the part has no Content-Disposition line.
    virtual std::string Disposition() const { return std::string(); }
    virtual std::string TransEncoding() const = 0;
    // The body as it goes on the wire.
    virtual const std::string& Content() = 0;

protected:
    ~MimeContent() = default;
    std::string content_;
};

class TextPlainContent final : public MimeContent {
public:
    TextPlainContent(std::string content, std::string charset)
        : MimeContent(std::move(content)), charset_(std::move(charset)) {}
    std::string Type() const override { return "text/plain; charset=" + charset_; }
    std::string TransEncoding() const override { return "8bit"; }
    const std::string& Content() override { return content_; }

private:
    std::string charset_;
};

class TextHtmlContent final : public MimeContent {
public:
    TextHtmlContent(std::string content, std::string charset)
        : MimeContent(std::move(content)), charset_(std::move(charset)) {}
    std::string Type() const override { return "text/html; charset=" + charset_; }
    std::string TransEncoding() const override { return "8bit"; }
    const std::string& Content() override { return content_; }

private:
    std::string charset_;
};

// A file attachment, read and encoded afresh at every Content call.
class AppOctStrmContent final : public MimeContent {
public:
    explicit AppOctStrmContent(std::string filePath);
    std::string Type() const override { return "application/octet-stream; name=" + fileName_; }
    std::string Disposition() const override { return "attachment; filename=" + fileName_; }
    std::string TransEncoding() const override { return "base64"; }
    const std::string& Content() override;

private:
    std::string filePath_;
    std::string fileName_;
};

// Reads a whole regular file; false (output untouched) when it cannot be opened.
bool ReadFileContent(const std::string& filePath, std::string& content);

class MailInfo {
public:
    // Display name to address, in bytewise order of the name; equal names keep
    // the order of adding.
    using Receivers = std::multimap<std::string, std::string>;
    using MimeContents = std::vector<MimeContent*>;

    MailInfo() : priority_(NormalPriority) {}

    void SetSenderName(std::string name) { senderName_ = std::move(name); }
    std::string GetSenderName() const { return senderName_; }
    void SetSenderAddress(std::string address) { senderAddress_ = std::move(address); }
    std::string GetSenderAddress() const { return senderAddress_; }

    void AddReceiver(std::string name, std::string address)
    {
        receivers_.emplace(std::move(name), std::move(address));
    }
    void SetReceiver(std::string name, std::string address)
    {
        receivers_.clear();
        AddReceiver(std::move(name), std::move(address));
    }
    const Receivers& GetReceivers() const { return receivers_; }

    void SetPriority(std::string priority) { priority_ = std::move(priority); }
    std::string GetPriority() const { return priority_; }
    void SetSubject(std::string subject) { subject_ = std::move(subject); }
    std::string GetSubject() const { return subject_; }

    // The record does not own its parts.
    void AddMimeContent(MimeContent* content) { contents_.push_back(content); }
    void ClearMimeContents() { contents_.clear(); }
    const MimeContents& GetMimeContents() const { return contents_; }

private:
    std::string senderName_;
    std::string senderAddress_;
    Receivers receivers_;
    std::string priority_;
    std::string subject_;
    MimeContents contents_;
};

} // namespace SMailer
