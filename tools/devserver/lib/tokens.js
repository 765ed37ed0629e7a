// Tokens, form authenticators and passwords of the development server.
//
// Tokens are HS256 JSON Web Tokens signed with the server's secret. The agent
// decodes them without verification; the server verifies every one it is sent.

import crypto from 'node:crypto';
import { SignJWT, jwtVerify, errors as joseErrors } from 'jose';

export const ACTIONS = ['checkout', 'attach', 'view', 'oneoffixx', 'docugate'];

export class TokenService {
  constructor(secret) {
    this.secret = secret;
    this.key = new TextEncoder().encode(secret);
  }

  // claims: { sub, action, url, documents, flags? }; expiresIn in seconds
  // (negative values give a token that has already expired).
  async issue(claims, { expiresIn = 3600, forged = false } = {}) {
    const now = Math.floor(Date.now() / 1000);
    const key = forged ? crypto.randomBytes(32) : this.key;
    const payload = { ...claims };
    return new SignJWT(payload)
      .setProtectedHeader({ alg: 'HS256', typ: 'JWT' })
      .setIssuedAt(now)
      .setExpirationTime(now + expiresIn)
      .sign(key);
  }

  // Returns { ok: true, claims } or { ok: false, reason }.
  async verify(token) {
    try {
      const { payload } = await jwtVerify(token, this.key, {
        algorithms: ['HS256'],
        requiredClaims: ['exp', 'sub', 'action'],
      });
      return { ok: true, claims: payload };
    } catch (e) {
      if (e instanceof joseErrors.JWTExpired) return { ok: false, reason: 'expired' };
      if (e instanceof joseErrors.JWSSignatureVerificationFailed) {
        return { ok: false, reason: 'bad signature' };
      }
      return { ok: false, reason: e.code || 'malformed' };
    }
  }

  // The form authenticator ("csrf-token") of a user, as a form-based server
  // derives it from the user's session.
  csrfToken(user) {
    return this.#mac(`csrf:${user}`).slice(0, 40);
  }

  // Password for Basic authentication of legacy metadata-file documents.
  password(user) {
    return this.#mac(`password:${user}`).slice(0, 20);
  }

  // The "__ac" session cookie of a legacy document's user, as a form server sets it at login:
  // Base64 of a 40-digit signature, the user id, "!" and the time of issue.
  sessionCookie(user) {
    const issued = Math.floor(Date.now() / 1000).toString(16);
    return Buffer.from(`${this.#sessionSignature(user)}${user}!${issued}`).toString('base64');
  }

  // The user of a session cookie's value, or null when it is not one of ours.
  sessionUser(value) {
    const text = Buffer.from(String(value), 'base64').toString('utf8');
    const bang = text.lastIndexOf('!');
    if (text.length <= 40 || bang < 40) return null;
    const user = text.slice(40, bang);
    return safeEqual(text.slice(0, 40), this.#sessionSignature(user)) ? user : null;
  }

  #sessionSignature(user) {
    return this.#mac(`session:${user}`).slice(0, 40);
  }

  // Public key of the crash-report receiver (32 hexadecimal digits).
  crashReportKey() {
    return this.#mac('crash-report-key').slice(0, 32);
  }

  #mac(text) {
    return crypto.createHmac('sha256', this.key).update(text).digest('hex');
  }
}

// A short, stable fingerprint of a credential, so that the journal can tell
// which token was sent without holding the token itself.
export function fingerprint(text) {
  return crypto.createHash('sha256').update(text).digest('hex').slice(0, 12);
}

export function safeEqual(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}
