// Whether the logged-out state the shell sees next was asked for (Log out, deleting the account) or came
// unasked (an expired login the back end ended on a 401), which the user is told about.
let asked = false

// The user's own Log out or account deletion is on its way; `false` takes it back after a failure.
export function expectLogout(expected = true): void {
  asked = expected
}

// Called once per change from logged in to logged out: whether that change was asked for (and forgets it).
export function takeExpectedLogout(): boolean {
  const was = asked
  asked = false
  return was
}
