/*
 * Renders the relay's status in two forms from the same list of Camera::Figures: Json for
 * /status.json, which the page polls, and Html for the page itself, which embeds fixed CSS and a
 * script. The script finds each camera's figure by the id and data attributes that Html writes,
 * and it updates the same fields with the same wording, so names and classes must match on both
 * sides. The constructor hashes the script once to build a Content-Security-Policy that allows
 * exactly that inline script.
 */
#include "StatusPage.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>

namespace {

// Camera names are letters, digits, '.', '_' and '-' (the command line
// checks), so they need no escaping in a path or an id; reasons do.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else if (u >= 0x7f) {
            out += '?';  // the reasons are ASCII; anything else a camera sent is not passed on as it is
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Escapes the five characters that are special in HTML text and in quoted attribute values, so one
// function serves both; like JsonString, it turns bytes from 0x7f up into '?'.
std::string HtmlText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += static_cast<unsigned char>(c) >= 0x7f ? '?' : c;
        }
    }
    return out;
}

std::string Fixed(double value, int decimals) {
    char text[32];
    // NaN and infinity print as 0 because JSON has no literal for them; e.g. Fixed(2.456, 2) gives
    // "2.46".
    std::snprintf(text, sizeof text, "%.*f", decimals, std::isfinite(value) ? value : 0.0);
    return text;
}

// A negative age means no picture yet; e.g. 1534 ms gives "1.5 s ago", the same text the script's
// age function makes from the JSON.
std::string Age(long long ms) { return ms < 0 ? "none yet" : Fixed(static_cast<double>(ms) / 1000.0, 1) + " s ago"; }

// Uses the same wording as the script's show, so the first render and later updates agree.
std::string StateText(const Camera::Figures& c) {
    if (!c.down) return c.state;
    return c.state == "failed" ? "DOWN (failed)" : "DOWN";
}

// The figure classes used here are the camera states and "down", which both Html and the script
// set on each figure.
const char* const kStyle = R"CSS(
body{font-family:sans-serif;margin:1em;background:#15171a;color:#e8e8e8}
h1{font-size:1.3em;margin:0 0 .6em}
main{display:grid;grid-template-columns:repeat(auto-fill,minmax(330px,1fr));gap:1em}
figure{margin:0;background:#23262b;border:3px solid #3a3;border-radius:6px;padding:.5em}
figure.down{border-color:#e33}
figure.idle,figure.connecting,figure.stopped{border-color:#888}
figcaption{display:flex;justify-content:space-between;font-size:1.1em;margin-bottom:.4em}
.state{font-weight:bold;color:#6d6}
figure.down .state{color:#f55}
figure.idle .state,figure.connecting .state,figure.stopped .state{color:#bbb}
.picture{position:relative;aspect-ratio:4/3;background:#000}
.picture img{width:100%;height:100%;object-fit:contain;display:block}
.picture img[hidden]{display:none}
figure.down .picture img{opacity:.3}
.banner{display:none;position:absolute;left:0;right:0;top:40%;text-align:center;background:#c00;color:#fff;font-weight:bold;font-size:1.4em;padding:.3em}
figure.down .banner{display:block}
dl{display:grid;grid-template-columns:auto 1fr;gap:.15em .8em;margin:.5em 0 0}
dt{color:#aaa}dd{margin:0}
.error{color:#f99;margin:.4em 0 0;min-height:1.2em;word-break:break-word}
#relay{color:#f55;font-weight:bold}
)CSS";

// Every camera's figure is refreshed from /status.json once a second, and
// its picture from latest.jpg at the camera's rate, at most five a second,
// one request at a time per camera.
const char* const kScript = R"JS(
"use strict";
const relayLine = document.getElementById("relay");
function age(ms) { return ms === null ? "none yet" : (ms / 1000).toFixed(1) + " s ago"; }
function show(figure, c) {
  figure.className = c.down ? "down" : c.state;
  figure.dataset.rate = c.rate;
  figure.querySelector(".state").textContent = !c.down ? c.state : c.state === "failed" ? "DOWN (failed)" : "DOWN";
  figure.querySelector(".pictures").textContent = c.pictures;
  figure.querySelector(".rate").textContent = c.rate.toFixed(1) + " /s";
  figure.querySelector(".age").textContent = age(c.last_picture_age_ms);
  figure.querySelector(".reconnects").textContent = c.reconnects;
  figure.querySelector(".viewers").textContent = c.viewers;
  figure.querySelector(".error").textContent = c.last_error ? "last error: " + c.last_error : "";
  figure.querySelector(".banner").textContent = "DOWN: " + (c.last_error || "no pictures");
}
async function status() {
  try {
    const response = await fetch("/status.json", {cache: "no-store"});
    const s = await response.json();
    for (const c of s.cameras) {
      const figure = document.getElementById("camera-" + c.name);
      if (figure) show(figure, c);
    }
    relayLine.textContent = "";
  } catch (e) {
    relayLine.textContent = "The relay does not answer.";
  }
  setTimeout(status, 1000);
}
function pictures(figure) {
  const img = figure.querySelector("img");
  const url = "/cameras/" + figure.dataset.name + "/latest.jpg";
  let shown = null;
  async function next() {
    const started = Date.now();
    let wait = 1000;
    try {
      const response = await fetch(url, {cache: "no-store"});
      if (response.ok) {
        const picture = URL.createObjectURL(await response.blob());
        img.src = picture;
        img.hidden = false;
        if (shown) URL.revokeObjectURL(shown);
        shown = picture;
        const rate = Number(figure.dataset.rate) || 1;
        wait = Math.min(1000, Math.max(200, 1000 / rate)) - (Date.now() - started);
      } else {
        await response.text();
      }
    } catch (e) {
    }
    setTimeout(next, Math.max(0, wait));
  }
  next();
}
status();
document.querySelectorAll("figure[data-name]").forEach(pictures);
)JS";

// EVP_EncodeBlock writes 4 characters for every 3 bytes plus a NUL, hence the size; for a 32-byte
// SHA-256 digest that is 45 bytes, trimmed to the 44 written.
std::string Base64(const unsigned char* data, int length) {
    std::string out(static_cast<std::size_t>(4 * ((length + 2) / 3) + 1), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, length);
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

StatusPage::StatusPage() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const std::string script = kScript;
    // The hash covers kScript exactly as Html places it between <script> and </script>; if the two
    // ever differ, browsers refuse to run the script.
    EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr);
    // style-src allows the inline style block, img-src allows the blob: object URLs the script
    // makes from latest.jpg, and connect-src 'self' covers its fetches.
    policy = "default-src 'none'; script-src 'sha256-" + Base64(digest, static_cast<int>(length)) +
             "'; style-src 'unsafe-inline'; img-src 'self' blob:; connect-src 'self'; base-uri 'none'; "
             "form-action 'none'; frame-ancestors 'none'";
}

std::string StatusPage::Json(const std::vector<Camera::Figures>& cameras) {
    std::string out = "{\"cameras\":[";
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const Camera::Figures& c = cameras[i];
        if (i > 0) out += ",";
        // A newline before each camera puts one camera per line; last_picture_age_ms is null when
        // ageMs is negative, which the script's age shows as "none yet".
        out += "\n{\"name\":" + JsonString(c.name) + ",\"state\":" + JsonString(c.state) +
               ",\"down\":" + (c.down ? "true" : "false") + ",\"on_demand\":" + (c.onDemand ? "true" : "false") +
               ",\"snapshot\":" + (c.snapshot ? "true" : "false") + ",\"pictures\":" + std::to_string(c.pictures) +
               ",\"rate\":" + Fixed(c.rate, 2) +
               ",\"last_picture_age_ms\":" + (c.ageMs < 0 ? std::string("null") : std::to_string(c.ageMs)) +
               ",\"reconnects\":" + std::to_string(c.reconnects) + ",\"viewers\":" + std::to_string(c.viewers) +
               ",\"last_error\":" + JsonString(c.lastError) + "}";
    }
    return out + "\n]}\n";
}

std::string StatusPage::Html(const std::vector<Camera::Figures>& cameras) const {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>nilo-relay: cameras</title><style>";
    out += kStyle;
    out += "</style></head><body>\n<h1>Cameras <span id=\"relay\"></span></h1>\n<main>\n";
    for (const Camera::Figures& c : cameras) {
        const std::string name = HtmlText(c.name);
        // A down camera gets the class "down" whatever its state, matching the script's className
        // rule, so the CSS colours it red.
        out += "<figure id=\"camera-" + name + "\" class=\"" + (c.down ? std::string("down") : HtmlText(c.state)) +
               "\" data-name=\"" + name + "\" data-rate=\"" + Fixed(c.rate, 2) + "\">\n";
        out += "<figcaption><strong>" + name + "</strong><span class=\"state\">" + HtmlText(StateText(c)) +
               "</span></figcaption>\n";
        // A camera without a picture yet shows none rather than a broken one.
        out += "<div class=\"picture\"><img alt=\"" + name + "\" src=\"/cameras/" + name + "/latest.jpg\"" +
               (c.ageMs < 0 ? " hidden" : "") + "><div class=\"banner\">DOWN: " +
               HtmlText(c.lastError.empty() ? "no pictures" : c.lastError) + "</div></div>\n";
        // Each dd carries the class that the script's show writes into, with the same formatting:
        // one decimal for the shown rate, two in data-rate.
        out += "<dl><dt>Pictures</dt><dd class=\"pictures\">" + std::to_string(c.pictures) +
               "</dd><dt>Rate</dt><dd class=\"rate\">" + Fixed(c.rate, 1) +
               " /s</dd><dt>Last picture</dt><dd class=\"age\">" + Age(c.ageMs) +
               "</dd><dt>Reconnects</dt><dd class=\"reconnects\">" + std::to_string(c.reconnects) +
               "</dd><dt>Viewers</dt><dd class=\"viewers\">" + std::to_string(c.viewers) + "</dd></dl>\n";
        // The paragraph is written even when empty, so the script always finds .error to fill.
        out += "<p class=\"error\">" + (c.lastError.empty() ? std::string() : "last error: " + HtmlText(c.lastError)) +
               "</p>\n</figure>\n";
    }
    out += "</main>\n<script>";
    out += kScript;
    out += "</script>\n</body></html>\n";
    return out;
}
