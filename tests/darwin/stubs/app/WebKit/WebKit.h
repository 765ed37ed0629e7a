// Stub of the WebKit declarations app.mm uses (syntax check on Linux only; signatures after
// Apple's reference documentation).
#pragma once

#import <AppKit/AppKit.h>

@class WKWebView, WKUserContentController, WKScriptMessage, WKNavigationAction, WKNavigation;

// A navigation delegate passes one of these policies to its decision handler, which must be called
// exactly once per navigation action.
typedef enum : NSInteger {
  WKNavigationActionPolicyCancel = 0,
  WKNavigationActionPolicyAllow = 1,
} WKNavigationActionPolicy;

// A message handler receives what page scripts post under the name given to
// addScriptMessageHandler:name:; the posted value arrives as the message's id-typed body.
@protocol WKScriptMessageHandler <NSObject>
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message;
@end

@protocol WKNavigationDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler;
@end

@interface WKScriptMessage : NSObject
@property(readonly, copy) id body;
@end

@interface WKNavigationAction : NSObject
@property(readonly, copy) NSURLRequest* request;
@end

@interface WKUserContentController : NSObject
- (void)addScriptMessageHandler:(id<WKScriptMessageHandler>)scriptMessageHandler name:(NSString*)name;
@end

@interface WKWebViewConfiguration : NSObject
@property(strong) WKUserContentController* userContentController;
@end

@interface WKWebView : NSView
- (instancetype)initWithFrame:(NSRect)frame configuration:(WKWebViewConfiguration*)configuration;
// navigationDelegate is weak, so the delegate must be kept alive elsewhere.
// loadFileURL:allowingReadAccessToURL: limits the local files the page may read to those under the
// second URL.
@property(weak) id<WKNavigationDelegate> navigationDelegate;
- (WKNavigation*)loadFileURL:(NSURL*)URL allowingReadAccessToURL:(NSURL*)readAccessURL;
- (void)evaluateJavaScript:(NSString*)javaScriptString completionHandler:(void (^)(id result, NSError* error))completionHandler;
@end
